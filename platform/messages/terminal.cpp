// The terminal front end: the window in front printed as it changes, the
// user's lines turned into clicks, picks, ticks, typing and box answers.
#include "platform/terminal.h"

#include <commctrl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dialog_views.h"
#include "platform/system.h"
#include "platform/ui.h"

namespace platform::terminal {
namespace {

namespace pmi = platform::messages::internal;

// A script line that matches nothing for this long ends the script.
constexpr auto kScriptPatience = std::chrono::seconds(120);

// One numbered entry the user can pick. Its number is its position in View::choices plus one, and
// the fields carry what Act needs to send the matching message without looking the control up
// again.
struct Choice {
    enum class Kind { Button, Check, Item, Edit, Page, SheetButton, TreeItem } kind;
    HWND window;   // the dialog or sheet told of it
    HWND control;  // the control (null for pages and the sheet's buttons)
    int id;
    int index;             // the entry or page; for a text field 1 when it is a combo box's
    std::u16string label;  // what typing it matches (case aside)
    bool enabled;
    HTREEITEM item = nullptr;  // of a tree
};

// A snapshot of the front window made by Render. The numbers inside `lines` refer to `choices` of
// the same snapshot, so both have to be filled together. A null window with no lines means nothing
// is open.
struct View {
    HWND window = nullptr;  // the dialog or sheet in front
    std::vector<std::string> lines;
    std::vector<Choice> choices;
};

// A box or an open-file dialog waiting for its answer.
struct Question {
    // The object lives on the stack of the thread that asks, and the queue holds only a pointer to
    // it, so it must have left the queue before Ask returns.
    bool file = false;
    std::u16string text, caption;
    UINT type = 0;
    bool shown = false;  // printed: a script answers it only then
    bool answered = false;
    int answer = 0;
    // Stays empty when the user cancels, even though `answered` is then true.
    std::optional<std::u16string> path;
};

// `mu` guards `running`, `inputEnded`, the queue and the questions in it; `cv` goes with it. `in`,
// `out` and `script` are set before the threads start and are read without the lock. No code here
// holds `mu` and `outMu` at the same time; keep it so, or a lock order has to be settled.
struct FrontEnd {
    std::mutex mu;
    std::condition_variable cv;
    int in = -1, out = -1;
    bool script = false;
    bool running = false;
    // Once set, waiting questions give up and new ones are refused, while the watcher goes on
    // printing.
    bool inputEnded = false;
    // A pipe: the byte Stop writes into it wakes the reader out of its poll.
    int stop[2] = {-1, -1};
    std::thread reader, watcher;
    std::deque<Question*> questions;
    std::mutex outMu;  // the output, and `shown`
    // What was printed last, the base against which the next refresh looks for changes.
    View shown;
};

FrontEnd& F() {
    static FrontEnd* f = new FrontEnd;  // reached by threads that outlive statics
    return *f;
}

// Folds A to Z only; other letters stay as they are, so accented capitals must be typed in the
// same case.
std::u16string Lower(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return s;
}

std::u16string Trim(const std::u16string& s) {
    // The carriage return is in the set so that lines ending in CR LF compare equal to plain ones.
    const size_t b = s.find_first_not_of(u" \t\r");
    if (b == std::u16string::npos) return u"";
    return s.substr(b, s.find_last_not_of(u" \t\r") - b + 1);
}

// A label as shown: the mnemonic marks go, "&&" is an ampersand.
std::u16string Label(const std::u16string& text) {
    // "&Open && Close" becomes "Open & Close": each mark is skipped and the character after it is
    // copied, whatever it is. A lone mark at the very end has nothing after it and is kept.
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

std::string U8(const std::u16string& s) { return platform::ToUtf8(s); }

void Write(const std::string& text) {
    if (F().out == STDOUT_FILENO) {
        // Beside the programs' own printf output, in order.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    // A write may take only part of the text, so it goes on from where the last one stopped. On an
    // error the rest is dropped and the caller is not told.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(F().out, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

bool IsClass(const pmi::ControlView& c, const char16_t* name) { return _wcsicmp(c.className.c_str(), name) == 0; }

// Walks the controls in the dialog's order and adds a line for each kind it knows, plus a choice
// where the user can act on it. Classes not listed here add nothing.
void AddControls(const pmi::DialogView& dialog, View* view) {
    // Returns the number to print. The size after the push is the index plus one, which is how Act
    // turns a number back into a choice.
    auto add = [&](Choice c) {
        view->choices.push_back(std::move(c));
        return std::to_string(view->choices.size());
    };
    for (const auto& c : dialog.controls) {
        const std::string off = c.enabled ? "" : " (off)";
        const std::u16string label = Label(c.text);
        if (IsClass(c, u"STATIC")) {
            // An empty label stays out; a field the program writes keeps its line.
            if ((c.style & 0x1Fu) == SS_ICON || (c.text.empty() && c.id == IDC_STATIC)) continue;
            view->lines.push_back("    " + U8(c.text));
        } else if (IsClass(c, u"BUTTON")) {
            const DWORD kind = c.style & 0x0Fu;
            if (kind == BS_GROUPBOX) {
                view->lines.push_back("  -- " + U8(label) + " --");
            } else if (kind == 2 || kind == BS_AUTOCHECKBOX) {
                const std::string n = add({Choice::Kind::Check, dialog.handle, c.handle, c.id, 0, label, c.enabled});
                view->lines.push_back("  " + n + " [" + (c.checked ? "x" : " ") + "] " + U8(label) + off);
            } else {
                // Button styles not caught above are all offered as something to click.
                const std::string n = add({Choice::Kind::Button, dialog.handle, c.handle, c.id, 0, label, c.enabled});
                view->lines.push_back("  " + n + " <" + U8(label) + ">" + off);
            }
        } else if (IsClass(c, u"EDIT")) {
            // The label is empty because a field is reached by its number alone, as in 3=TEXT.
            const std::string n = add({Choice::Kind::Edit, dialog.handle, c.handle, c.id, 0, u"", c.enabled});
            view->lines.push_back("  " + n + " [" + U8(c.text) + "]" + off);
        } else if (IsClass(c, u"COMBOBOX")) {
            // A drop-down list cannot be typed into, so its text gets no number, only its entries
            // do. The other styles also get an Edit choice, whose index 1 makes Act send the combo
            // box's notifications in place of the text field's.
            if ((c.style & 0x03u) == CBS_DROPDOWNLIST) {
                view->lines.push_back("    [" + U8(c.text) + "]" + off);
            } else {
                const std::string n = add({Choice::Kind::Edit, dialog.handle, c.handle, c.id, 1, u"", c.enabled});
                view->lines.push_back("  " + n + " [" + U8(c.text) + "]" + off);
            }
            // The entry's position is kept as the index, since that is what CB_SETCURSEL takes.
            // Entries are not passed through Label, so an ampersand in them is shown and matched
            // as it is.
            for (size_t i = 0; i < c.items.size(); ++i) {
                const std::string n =
                    add({Choice::Kind::Item, dialog.handle, c.handle, c.id, int(i), c.items[i], c.enabled});
                view->lines.push_back(std::string(int(i) == c.selection ? "     > " : "       ") + n + " " +
                                      U8(c.items[i]));
            }
        } else if (IsClass(c, WC_TREEVIEWW)) {
            // Each item a choice: picking one selects it; '>' marks the selection, '*' bold text.
            for (const auto& t : c.tree) {
                Choice choice{Choice::Kind::TreeItem, dialog.handle, c.handle, c.id, 0, t.text, c.enabled};
                choice.item = t.item;
                const std::string n = add(choice);
                const bool selected = (t.state & TVIS_SELECTED) != 0;
                view->lines.push_back(std::string(selected ? "   > " : "     ") + n + " " +
                                      std::string(size_t(t.depth) * 2, ' ') + U8(t.text) +
                                      ((t.state & TVIS_BOLD) != 0 ? " *" : "") + off);
            }
        } else if (IsClass(c, u"msctls_progress32")) {
            // A span of at least 1 avoids dividing by zero when the range is empty. With low 0,
            // high 200 and position 50 the result is 25 percent, drawn as 5 marks and 15 dots. The
            // clamp keeps the fill inside the 20 characters.
            const int span = std::max(1, c.high - c.low);
            const int percent = std::clamp((c.position - c.low) * 100 / span, 0, 100);
            std::string bar(20, '.');
            std::fill(bar.begin(), bar.begin() + percent / 5, '#');
            view->lines.push_back("    [" + bar + "] " + std::to_string(percent) + "%");
        }
    }
}

// The window in front: the newest dialog that is no sheet's page, or the
// newest sheet (by its newest page).
View Render() {
    const auto dialogs = pmi::DialogViews();
    const auto sheets = pmi::SheetViews();
    // The maps point into `dialogs` and `sheets`, which therefore must stay unchanged until the
    // end of the function.
    std::map<HWND, const pmi::DialogView*> byHandle;
    for (const auto& d : dialogs) byHandle[d.handle] = &d;
    std::map<HWND, const pmi::SheetView*> pageOf;
    const pmi::SheetView* sheet = nullptr;
    uint64_t sheetSerial = 0;
    // A sheet has no serial of its own here: it takes the highest one among its pages that exist
    // as dialogs, or 0 when none does.
    for (const auto& s : sheets) {
        uint64_t serial = 0;
        for (HWND p : s.pages) {
            pageOf[p] = &s;
            auto it = byHandle.find(p);
            if (it != byHandle.end()) serial = std::max(serial, it->second->serial);
        }
        // Equality counts, so a sheet whose serial is 0 can still be chosen, and of equals the
        // later one wins.
        if (serial >= sheetSerial) {
            sheetSerial = serial;
            sheet = &s;
        }
    }
    const pmi::DialogView* dialog = nullptr;
    for (const auto& d : dialogs)
        if (pageOf.count(d.handle) == 0) dialog = &d;  // oldest first: the last is the newest
    View view;
    // A plain dialog goes in front only if it is newer than the sheet's newest page, as with a box
    // opened from a sheet.
    if (dialog != nullptr && (sheet == nullptr || dialog->serial > sheetSerial)) {
        view.window = dialog->handle;
        view.lines.push_back("== " + U8(dialog->caption) + " ==   (x closes it)");
        AddControls(*dialog, &view);
        return view;
    }
    if (sheet == nullptr) return view;
    view.window = sheet->handle;
    view.lines.push_back("== " + U8(sheet->caption) + " ==   (x closes it)");
    std::string tabs = " ";
    // Tabs are numbered first, then the controls of the current page, then OK and Cancel. With
    // three tabs and four numbered controls these are 1 to 3, 4 to 7, and 8 and 9, so the numbers
    // of the last two move with the page.
    for (size_t i = 0; i < sheet->titles.size(); ++i) {
        view.choices.push_back({Choice::Kind::Page, sheet->handle, nullptr, 0, int(i), Label(sheet->titles[i]), true});
        const std::string title = U8(Label(sheet->titles[i]));
        tabs += " " + std::to_string(view.choices.size()) + " " +
                (int(i) == sheet->current ? "(" + title + ")" : title);
    }
    view.lines.push_back(tabs);
    // The index is checked before use, and a page without a dialog yields only the tabs and the
    // buttons.
    if (sheet->current >= 0 && size_t(sheet->current) < sheet->pages.size()) {
        auto it = byHandle.find(sheet->pages[size_t(sheet->current)]);
        if (it != byHandle.end()) AddControls(*it->second, &view);
    }
    std::string buttons = " ";
    for (auto [id, text] : {std::pair<int, const char16_t*>{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}}) {
        view.choices.push_back({Choice::Kind::SheetButton, sheet->handle, nullptr, id, 0, text, true});
        buttons += " " + std::to_string(view.choices.size()) + " <" + U8(text) + ">";
    }
    view.lines.push_back(buttons);
    return view;
}

// Prints what changed since the last time. Under outMu.
void RefreshLocked() {
    View now = Render();
    std::string text;
    // Another window is printed whole. In the same window lines are compared by position, so a
    // line inserted near the top prints the shifted ones below it again, and lines that
    // disappeared print nothing.
    if (now.window != F().shown.window) {
        for (const auto& line : now.lines) text += line + "\n";
    } else {
        for (size_t i = 0; i < now.lines.size(); ++i)
            if (i >= F().shown.lines.size() || F().shown.lines[i] != now.lines[i]) text += now.lines[i] + "\n";
    }
    if (!text.empty()) Write(text);
    // Stored even when nothing was printed: after a window closes, the null window kept here makes
    // the next one print in full.
    F().shown = std::move(now);
}

// Takes `outMu`, which is not recursive; code that already holds it must call RefreshLocked.
void Refresh() {
    std::lock_guard lock(F().outMu);
    RefreshLocked();
}

// The buttons of a box of `type`, in order.
std::vector<std::pair<int, const char16_t*>> BoxButtons(UINT type) {
    // The low four bits select the set of buttons. Their order here matters: it gives the numbers
    // the user types and the place the default button is counted from.
    switch (type & 0x0Fu) {
        case 1: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
        case 2: return {{3, u"Abort"}, {4, u"Retry"}, {5, u"Ignore"}};
        case 3: return {{IDYES, u"Yes"}, {IDNO, u"No"}, {IDCANCEL, u"Cancel"}};
        case 4: return {{IDYES, u"Yes"}, {IDNO, u"No"}};
        case 5: return {{4, u"Retry"}, {IDCANCEL, u"Cancel"}};
        default: return {{IDOK, u"OK"}};
    }
}

// The answer that changes nothing, as without a user.
int QuietAnswer(UINT type) {
    const UINT buttons = type & 0x0Fu;
    return buttons == MB_YESNO || buttons == 3u ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
}

std::optional<int> BoxAnswer(const Question& q, const std::u16string& line) {
    const auto buttons = BoxButtons(q.type);
    if (line.empty()) {
        // An empty line presses the default button. For a type of 0x104, bits 8 to 11 give 1, so
        // of Yes and No the second is taken and the answer is IDNO. A position past the last
        // button falls back to the first.
        const size_t def = (q.type >> 8) & 0x0Fu;  // MB_DEFBUTTONn
        return buttons[def < buttons.size() ? def : 0].first;
    }
    // In a Yes and No box both "2" and "no" give IDNO. Anything else returns nothing, and the
    // question stays open.
    for (size_t i = 0; i < buttons.size(); ++i)
        if (line == platform::FromUtf8(std::to_string(i + 1)) || Lower(line) == Lower(buttons[i].second))
            return buttons[i].first;
    return std::nullopt;
}

std::string ButtonsText(UINT type) {
    std::string text;
    int n = 0;
    for (const auto& [id, name] : BoxButtons(type)) text += "  " + std::to_string(++n) + " <" + U8(name) + ">";
    return text;
}

// Puts a question to the user and waits for the answer (false: none comes).
bool Ask(Question* q) {
    bool asked = false;
    {
        // Taken before it is shown: a line typed on seeing it answers it.
        std::lock_guard lock(F().mu);
        // After Stop or the end of the input the question is not queued, since nobody would answer
        // it, but it is still printed below.
        if (F().running && !F().inputEnded) {
            F().questions.push_back(q);
            F().cv.notify_all();
            asked = true;
        }
    }
    {
        // Held over the window and the question together, so the watcher cannot print between
        // them.
        std::lock_guard out(F().outMu);
        RefreshLocked();  // the window as it stands when the box opens
        std::string text;
        if (q->file) {
            text = "** Open file (" + U8(q->text) + "): type its path; an empty line cancels\n";
        } else {
            text = "** " + U8(q->caption) + ": " + U8(q->text) + "\n  " + ButtonsText(q->type) + "\n";
        }
        Write(text);
    }
    if (!asked) return false;
    // A terminal user may have answered already, between the queueing and this point; the wait
    // then returns at once.
    std::unique_lock lock(F().mu);
    q->shown = true;
    F().cv.notify_all();
    F().cv.wait(lock, [&] { return q->answered || !F().running || F().inputEnded; });
    // An answered question has been taken out by AnswerLocked. After Stop or the end of the input
    // it is still queued and has to go, because the caller's object is about to disappear.
    auto it = std::find(F().questions.begin(), F().questions.end(), q);
    if (it != F().questions.end()) F().questions.erase(it);
    return q->answered;
}

// Blocks the thread that opened the box until an answer comes. If none can come, it returns the
// quiet answer and, where that is one of the box's buttons, prints its name.
int AskBox(const std::u16string& text, const std::u16string& caption, UINT type) {
    Question q;
    q.text = text;
    q.caption = caption;
    q.type = type;
    if (Ask(&q)) return q.answer;
    const int quiet = QuietAnswer(type);
    for (const auto& [id, name] : BoxButtons(type))
        if (id == quiet) Write("  (no more answers: " + U8(name) + ")\n");
    return quiet;
}

// An empty result means either that the user cancelled or that no answer could come; the caller
// cannot tell which.
std::optional<std::u16string> AskFile(const std::u16string& filter) {
    Question q;
    q.file = true;
    q.text = filter;
    if (Ask(&q)) return q.path;
    Write("  (no more answers: cancelled)\n");
    return std::nullopt;
}

// Off means the line matched something disabled. A terminal reports it at once, while a script
// treats it like NoMatch and tries again, since the control may be enabled later.
enum class Outcome { Done, NoMatch, Off };

void Command(HWND window, int id, WORD code, HWND control) {
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(control));
}

// Acts on the window in front. Nothing here waits for the program: the
// notifications are posted, the controls' state set directly.
Outcome Act(const std::u16string& line, HWND* acted = nullptr) {
    // Rendered afresh, so a number is looked up in the window as it stands now. `acted` receives
    // that window even when nothing matches.
    const View view = Render();
    if (acted != nullptr) *acted = view.window;
    // Turns text into a number from 1 to the count of choices, or 0 for anything else. Four digits
    // at most keep it from overflowing. With 12 choices "2020" gives 0 and can still match a label
    // of that name.
    const auto number = [&](const std::u16string& text) -> size_t {
        if (text.empty() || text.size() > 4) return 0;
        size_t n = 0;
        for (char16_t c : text) {
            if (c < u'0' || c > u'9') return 0;
            n = n * 10 + size_t(c - u'0');
        }
        return n <= view.choices.size() ? n : 0;
    };
    // The first equals sign decides: "3=a=b" puts "a=b" into field 3, and "3=" empties it. A line
    // with such a sign never reaches the search by name below, so a label containing one is picked
    // by its number.
    const size_t eq = line.find(u'=');
    if (eq != std::u16string::npos) {
        const size_t n = number(Trim(line.substr(0, eq)));
        if (n == 0 || view.choices[n - 1].kind != Choice::Kind::Edit) return Outcome::NoMatch;
        const Choice& c = view.choices[n - 1];
        if (!c.enabled) return Outcome::Off;
        const std::u16string text = Trim(line.substr(eq + 1));
        // Sent, not posted, because the pointer is to a local string that is gone once this
        // function returns.
        SendMessageW(c.control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // Typed, then left: as a user moves on to the next field.
        const bool combo = c.index == 1;
        Command(c.window, c.id, combo ? CBN_EDITCHANGE : EN_CHANGE, c.control);
        Command(c.window, c.id, combo ? CBN_KILLFOCUS : EN_KILLFOCUS, c.control);
        return Outcome::Done;
    }
    // Tested before the names, so a choice labelled "x" can be picked only by its number.
    if (view.window != nullptr && Lower(line) == u"x") {
        PostMessageW(view.window, WM_CLOSE, 0, 0);  // the close box
        return Outcome::Done;
    }
    const Choice* chosen = nullptr;
    if (const size_t n = number(line); n != 0) {
        chosen = &view.choices[n - 1];
    } else {
        // Of several equal labels the first wins, even if it is disabled; the others are reached
        // by number.
        for (const auto& c : view.choices)
            if (c.kind != Choice::Kind::Edit && Lower(c.label) == Lower(line)) {
                chosen = &c;
                break;
            }
    }
    if (chosen == nullptr || chosen->kind == Choice::Kind::Edit) return Outcome::NoMatch;
    if (!chosen->enabled) return Outcome::Off;
    switch (chosen->kind) {
        case Choice::Kind::Button:
            Command(chosen->window, chosen->id, BN_CLICKED, chosen->control);
            break;
        case Choice::Kind::Check: {
            // The box is toggled here because posting BN_CLICKED only notifies the dialog and does
            // not press the control. It happens before the post, so the program's handler reads
            // the new state.
            const bool checked = SendMessageW(chosen->control, BM_GETCHECK, 0, 0) == BST_CHECKED;
            SendMessageW(chosen->control, BM_SETCHECK, checked ? BST_UNCHECKED : BST_CHECKED, 0);
            Command(chosen->window, chosen->id, BN_CLICKED, chosen->control);
            break;
        }
        case Choice::Kind::Item:
            // CB_SETCURSEL does not notify the parent by itself, so the selection change is posted
            // after it.
            SendMessageW(chosen->control, CB_SETCURSEL, WPARAM(chosen->index), 0);
            Command(chosen->window, chosen->id, CBN_SELCHANGE, chosen->control);
            break;
        case Choice::Kind::TreeItem:
            PostMessageW(chosen->window, pmi::kSelectTreeItemMessage, reinterpret_cast<WPARAM>(chosen->control),
                         reinterpret_cast<LPARAM>(chosen->item));
            break;
        case Choice::Kind::Page:
            PostMessageW(chosen->window, PSM_SETCURSEL, WPARAM(chosen->index), 0);
            break;
        case Choice::Kind::SheetButton:
            Command(chosen->window, chosen->id, BN_CLICKED, nullptr);
            break;
        // Cannot occur, as fields were turned away above; it keeps the switch complete.
        case Choice::Kind::Edit:
            break;
    }
    return Outcome::Done;
}

// Under F().mu: answers the oldest question with `line`. False when it is no answer.
bool AnswerLocked(const std::u16string& line) {
    // The queue must not be empty here; both callers check that under the same lock.
    Question* q = F().questions.front();
    if (q->file) {
        // An empty line leaves the path unset, which counts as an answer and means cancel.
        if (!line.empty()) q->path = line;
        q->answered = true;
    } else {
        const auto answer = BoxAnswer(*q, line);
        if (!answer) return false;
        q->answer = *answer;
        q->answered = true;
    }
    // Removed while the lock is still held, so the next line cannot answer the same question
    // twice. The asker can wake and destroy it as soon as the lock is released.
    F().questions.pop_front();
    F().cv.notify_all();
    return true;
}

// Wakes every asker still waiting so that it falls back to its quiet answer. The reason is written
// first, so it stands before their messages.
void EndInput(const std::string& why) {
    if (!why.empty()) Write(why);
    std::lock_guard lock(F().mu);
    F().inputEnded = true;
    F().cv.notify_all();
}

// One line from a terminal: it acts now or is refused.
void TerminalLine(const std::u16string& line) {
    {
        std::unique_lock lock(F().mu);
        if (!F().questions.empty()) {
            // Copied while the lock is held: once it is released for the message below, the asker
            // may give up and the question be gone.
            const UINT type = F().questions.front()->type;
            if (!AnswerLocked(line)) {
                lock.unlock();
                Write("  the box takes:" + ButtonsText(type) + "\n");
            }
            return;
        }
    }
    if (line.empty()) {
        Refresh();
        return;
    }
    const Outcome o = Act(line);
    if (o == Outcome::NoMatch) Write("  nothing here is called \"" + U8(line) + "\" (a number, a name, or N=TEXT)\n");
    if (o == Outcome::Off) Write("  \"" + U8(line) + "\" is off just now\n");
}

// One line of a script: it waits until it matches something. False when the
// script cannot go on.
bool ScriptLine(const std::u16string& line) {
    // The time allowed is counted anew for each line of the script.
    const auto end = std::chrono::steady_clock::now() + kScriptPatience;
    for (;;) {
        {
            std::unique_lock lock(F().mu);
            if (!F().running) return false;
            if (!F().questions.empty()) {
                // Waits until the question has been printed, so that the output shows it before
                // the answer.
                if (!F().questions.front()->shown) {
                    F().cv.wait_for(lock, std::chrono::milliseconds(20));
                    continue;
                }
                const UINT type = F().questions.front()->type;
                if (AnswerLocked(line)) {
                    lock.unlock();
                    Write("> " + U8(line) + "\n");
                    return true;
                }
                lock.unlock();
                // A wrong answer to a box ends the script at once; unlike a line for the window,
                // it is not retried.
                EndInput("script: \"" + U8(line) + "\" does not answer the box (" + ButtonsText(type) + " )\n");
                return false;
            }
        }
        HWND window = nullptr;
        // An empty line never acts on the window. It only answers a question, so in a script it
        // waits for a box or file dialog to open and takes its default or cancels it.
        if (!line.empty() && Act(line, &window) == Outcome::Done) {
            Write("> " + U8(line) + "\n");
            // The next line acts once the program has handled this one (or
            // asks something).
            std::unique_lock lock(F().mu);
            while (F().running && F().questions.empty() && !pmi::ProgramWaits(window))
                F().cv.wait_for(lock, std::chrono::milliseconds(20));
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            EndInput("script: \"" + U8(line) + "\" matches nothing shown\n");
            return false;
        }
        // A change of the window or a box opening may make it match.
        std::unique_lock lock(F().mu);
        // Nothing signals `cv` when the window changes, so the line is tried again every 50 ms; a
        // question or Stop ends the pause early.
        F().cv.wait_for(lock, std::chrono::milliseconds(50),
                        [&] { return !F().running || !F().questions.empty(); });
    }
}

void ReaderLoop() {
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{F().in, POLLIN, 0}, {F().stop[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before the input, so lines that are already waiting are not acted on once Stop
        // has been called.
        if (fds[1].revents != 0) return;
        char buffer[512];
        const ssize_t n = ::read(F().in, buffer, sizeof buffer);
        if (n <= 0) {
            // The last line may lack its newline and still counts. In terminal mode the comma
            // expression is false, so the code goes on to EndInput; a script that failed has
            // already ended the input or was stopped.
            if (!pending.empty()) {
                const std::u16string line = Trim(platform::FromUtf8(pending));
                if (F().script ? !ScriptLine(line) : (TerminalLine(line), false)) return;
            }
            EndInput("");
            return;
        }
        pending.append(buffer, size_t(n));
        // One read can bring several lines or part of one: "1\n2" handles "1" and keeps "2" for
        // the next read. Converting only whole lines also keeps a UTF-8 character split between
        // two reads intact.
        for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
            const std::u16string line = Trim(platform::FromUtf8(pending.substr(0, at)));
            pending.erase(0, at + 1);
            if (F().script) {
                if (!ScriptLine(line)) return;
            } else {
                TerminalLine(line);
            }
        }
    }
}

// Prints changes the program makes on its own, without any input. Each turn refreshes once, then
// waits until the window differs from what was printed.
void WatcherLoop() {
    for (;;) {
        {
            std::lock_guard lock(F().mu);
            if (!F().running) return;
        }
        Refresh();
        platform::ui::WaitUntil(
            [] {
                {
                    std::lock_guard lock(F().mu);
                    // True on Stop as well, so that the wait ends and the loop sees that it should
                    // return.
                    if (!F().running) return true;
                }
                // Rendered before taking `outMu`, which is then held only for the comparison.
                const View now = Render();
                std::lock_guard out(F().outMu);
                return now.window != F().shown.window || now.lines != F().shown.lines;
            },
            1000);
    }
}

}  // namespace

bool TakeScriptOption(int* argc, char** argv, std::string* script, std::string* error) {
    script->clear();
    // Closes up the arguments in place: "prog a --script f b" becomes "prog a b" with a count of
    // 3. If the option is repeated the last file wins, and on failure the count is left alone.
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], "--script") == 0) {
            if (i + 1 >= *argc) {
                *error = "--script takes the file of answers";
                return false;
            }
            *script = argv[++i];
            continue;
        }
        argv[kept++] = argv[i];
    }
    *argc = kept;
    // Keeps the rule that the list of arguments ends with a null pointer.
    argv[kept] = nullptr;
    return true;
}

bool Wanted(const std::string& script) { return !script.empty() || ::isatty(STDIN_FILENO) == 1; }

bool Start(const std::string& script, std::string* error) {
    if (script.empty()) {
        StartOn(STDIN_FILENO, STDOUT_FILENO, false);
        return true;
    }
    const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "script " + script + ": " + std::strerror(errno);
        return false;
    }
    // Passing true hands the descriptor over: Stop closes it.
    StartOn(fd, STDOUT_FILENO, true);
    return true;
}

void StartOn(int input, int output, bool script) {
    // An earlier run must be over first, since assigning to a std::thread that is still joinable
    // terminates the process.
    Stop();
    {
        std::lock_guard lock(F().mu);
        F().in = input;
        F().out = output;
        F().script = script;
        // Set before the threads start, because the watcher and the script reader quit when they
        // find it false.
        F().running = true;
        F().inputEnded = false;
        F().questions.clear();
        if (::pipe2(F().stop, O_CLOEXEC) != 0) F().stop[0] = F().stop[1] = -1;
    }
    {
        std::lock_guard out(F().outMu);
        // With an empty view as the base, the first refresh prints the whole window.
        F().shown = View{};
    }
    platform::system::SetMessageBoxHandler(&AskBox);
    pmi::SetOpenFileAsker(&AskFile);
    F().reader = std::thread(ReaderLoop);
    F().watcher = std::thread(WatcherLoop);
}

void Stop() {
    {
        std::lock_guard lock(F().mu);
        // Makes a second call, or one without a start, do nothing.
        if (!F().running) return;
        F().running = false;
        F().cv.notify_all();
    }
    // The notification above does not reach a reader blocked in poll; this byte does.
    if (F().stop[1] >= 0 && ::write(F().stop[1], "x", 1) < 0) {
    }
    if (F().reader.joinable()) F().reader.join();
    if (F().watcher.joinable()) F().watcher.join();
    platform::system::SetMessageBoxHandler(nullptr);
    pmi::SetOpenFileAsker(nullptr);
    Refresh();  // the last state of the window, if it still stands
    std::lock_guard lock(F().mu);
    // Closed only after the reader has been joined, as it polls these descriptors until it
    // returns.
    for (int& fd : F().stop) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // A script's file was handed over to the front end; any other input, such as standard input,
    // belongs to the caller and stays open.
    if (F().script && F().in >= 0) ::close(F().in);
    F().in = -1;
}

namespace {

// Without the front end a box still says what it says, one line on stderr,
// and takes the answer that changes nothing.
int PrintBox(const char* name, const std::u16string& text, const std::u16string& caption, UINT type) {
    std::string line = ToUtf8(caption.empty() ? text : caption + u": " + text);
    // Line breaks inside the message become spaces, so each box takes exactly one line.
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    std::fprintf(stderr, "%s: %s\n", name, line.c_str());
    // The same choice as QuietAnswer; change both together, so a box gets the same answer with and
    // without the front end.
    const UINT buttons = type & 0x0Fu;
    return buttons == MB_YESNO || buttons == 3u ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
}

}  // namespace

// Runs the program on the calling thread and returns its exit code. Boxes are answered from the
// terminal or script if one is wanted, and otherwise printed to stderr with the quiet answer.
int Run(const char* name, const std::string& script, const std::function<int()>& program) {
    if (!Wanted(script)) {
        platform::system::SetMessageBoxHandler(
            [name](const std::u16string& text, const std::u16string& caption, UINT type) {
                return PrintBox(name, text, caption, type);
            });
        const int code = program();
        // The handler holds the caller's `name` pointer, so it is removed before returning.
        platform::system::SetMessageBoxHandler(nullptr);
        return code;
    }
    std::string error;
    if (!Start(script, &error)) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        // If the script cannot be opened, the program is not run at all.
        return 1;
    }
    const int code = program();
    Stop();
    return code;
}

}  // namespace platform::terminal
