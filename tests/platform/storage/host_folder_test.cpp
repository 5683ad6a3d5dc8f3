// Paths outside every volume reach the host root folder: real host files,
// names found without regard to case, nothing outside the folder reachable.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/storage.h"

namespace {

namespace fs = std::filesystem;

// Only root_ is given to the platform. Its parent base_ is a private area outside the root, where
// tests put files that must stay out of reach.
class HostFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/storage_hostXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        base_ = dir;
        root_ = base_ / "root";
        fs::create_directories(root_);
        platform::storage::SetHostRoot(root_.string());
    }
    void TearDown() override {
        platform::Reset();
        // Removes symbolic links themselves and does not follow them, so the link test leaves
        // nothing behind either.
        fs::remove_all(base_);
    }

    // Reads straight from the host, past the code under test. A missing file gives an empty text
    // just as an empty one does, so tests for absence use fs::exists.
    std::string HostText(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void PutHost(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on the host
        // before the next platform call.
        std::ofstream(p, std::ios::binary) << text;
    }
    HANDLE Open(const char16_t* name, DWORD access, DWORD disposition) {
        return CreateFileW(name, access, 0, nullptr, disposition, 0, nullptr);
    }

    fs::path base_, root_;
};

TEST_F(HostFolderTest, WritesAndReadsRealHostFilesUnderTheRoot) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Windows", nullptr));
    HANDLE h = Open(u"\\Windows\\image.nb0", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "module image", 12, &n, nullptr));
    EXPECT_EQ(n, 12u);
    ASSERT_TRUE(CloseHandle(h));
    // Checked after CloseHandle, when the written bytes must have reached the host file.
    EXPECT_EQ(HostText(root_ / "Windows" / "image.nb0"), "module image");

    // Found again without regard to case; a host file made outside reads the same.
    PutHost(root_ / "Windows" / "Boot.ini", "host side");
    // The separator, the folder and the file name all differ from the host's spelling, so each
    // path part has to be matched without case.
    h = Open(u"/WINDOWS/boot.INI", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[32] = {};
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    // ReadFile adds no terminator; the count n gives the length.
    EXPECT_EQ(std::string(buffer, n), "host side");
    EXPECT_EQ(GetFileSize(h, nullptr), 9u);
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u) << "end of file";
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr)) << "opened for reading only";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(CloseHandle(h));
    // Compared for equality, so any additional attribute bit would fail the test.
    EXPECT_EQ(GetFileAttributesW(u"\\windows"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(HostFolderTest, DispositionsKeepWin32Meaning) {
    PutHost(root_ / "old.txt", "0123456789");
    // A planted value, so that the check after the open shows the call itself set the error.
    SetLastError(7);
    HANDLE h = Open(u"\\old.txt", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(GetFileSize(h, nullptr), 0u) << "truncated";
    CloseHandle(h);
    h = Open(u"\\new.txt", GENERIC_WRITE, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Success with a new file has to report 0, where the open of an existing file above reported
    // ERROR_ALREADY_EXISTS. Callers tell the two cases apart by this value.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "abcdef", 6, &n, nullptr));
    // The end is set at the file pointer: six bytes written, pointer moved back to 2, so only "ab"
    // remains.
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    ASSERT_TRUE(SetEndOfFile(h));
    // The pointer is at 2, so three back would be -1, before the start of the file.
    EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    CloseHandle(h);
    EXPECT_EQ(HostText(root_ / "new.txt"), "ab");
    EXPECT_EQ(Open(u"\\new.txt", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    // TRUNCATE_EXISTING needs write access. The open asks for reading only and is refused, and the
    // last check shows the file was not cut.
    EXPECT_EQ(Open(u"\\new.txt", GENERIC_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(HostText(root_ / "new.txt"), "ab");
}

// One refused path with the error expected for it; the label names the test case.
struct Unreachable {
    const char* label;
    const char16_t* path;
    DWORD error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Unreachable. Without it a failure would print the raw bytes of the structure.
void PrintTo(const Unreachable& u, std::ostream* os) { *os << u.label; }

// Takes the folder setup from HostFolderTest, so each path runs against a fresh root.
class HostFolderErrorTest : public HostFolderTest, public ::testing::WithParamInterface<Unreachable> {};

// Paths that reach no file: the folder's own errors, and nothing outside it.
TEST_P(HostFolderErrorTest, OpenFailsWithItsError) {
    // The file outside really exists, so a path that escaped would open it and fail the test, not
    // just report a missing file.
    PutHost(base_ / "secret.txt", "outside the root");
    PutHost(root_ / "a" / "b.txt", "inside");
    SetLastError(0);
    EXPECT_EQ(Open(GetParam().path, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), GetParam().error);
    EXPECT_EQ(GetFileAttributesW(GetParam().path), INVALID_FILE_ATTRIBUTES);
}

// The expected error depends on where the path goes wrong. A missing last part is
// ERROR_FILE_NOT_FOUND, a missing folder ERROR_PATH_NOT_FOUND; a wildcard gives ERROR_INVALID_NAME
// in the last part but ERROR_PATH_NOT_FOUND in a folder. "\a\..\..\secret.txt" goes down one level
// and up two, so it ends outside the root. Labels become part of the test names and have to be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Paths, HostFolderErrorTest,
                         ::testing::Values(Unreachable{"MissingFile", u"\\a\\c.txt", ERROR_FILE_NOT_FOUND},
                                           Unreachable{"MissingFolder", u"\\x\\b.txt", ERROR_PATH_NOT_FOUND},
                                           Unreachable{"UpAndOut", u"\\..\\secret.txt", ERROR_INVALID_PARAMETER},
                                           Unreachable{"UpInside", u"\\a\\..\\..\\secret.txt", ERROR_INVALID_PARAMETER},
                                           Unreachable{"Colon", u"\\a\\b:txt", ERROR_INVALID_NAME},
                                           Unreachable{"Wildcard", u"\\a\\b*.txt", ERROR_INVALID_NAME},
                                           Unreachable{"FolderEndsInDot", u"\\a.\\b.txt", ERROR_INVALID_PARAMETER},
                                           Unreachable{"WildcardFolder", u"\\a*\\b.txt", ERROR_PATH_NOT_FOUND},
                                           Unreachable{"LastIsDot", u"\\a\\.", ERROR_DIRECTORY},
                                           Unreachable{"TrailingSeparator", u"\\a\\b.txt\\", ERROR_DIRECTORY},
                                           Unreachable{"ByteOrderMark", u"\\a\\\ufeffb.txt", ERROR_INVALID_NAME},
                                           Unreachable{"NotACharacter", u"\\a\\b\uffff", ERROR_INVALID_NAME}),
                         [](const auto& info) { return std::string(info.param.label); });

// The name rules refuse before anything is made (a path over MAX_PATH
// characters among them; the host's own limit on a name is shorter).
TEST_F(HostFolderTest, ANameTheRulesRefuseCreatesNothing) {
    // The separator and MAX_PATH - 1 letters make exactly MAX_PATH characters, the longest path
    // the rules let through to the host. One more letter, in tooLong below, is refused by the
    // rules, with the same error.
    const std::u16string longest = u"\\" + std::u16string(MAX_PATH - 1, u'n');
    HANDLE h = Open(longest.c_str(), GENERIC_WRITE, CREATE_NEW);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "the host refuses a name this long";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
    const std::u16string tooLong = longest + u"n";
    const std::u16string refused[] = {u"\\a.\\b", u"\\a\\.", u"\\a\\", u"\\x\ufeff", u"\\x\ufffe", tooLong};
    // Matched to refused by index, so both arrays have to keep the same order and length.
    const DWORD errors[] = {ERROR_INVALID_PARAMETER, ERROR_DIRECTORY, ERROR_DIRECTORY, ERROR_INVALID_NAME,
                            ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE};
    for (size_t i = 0; i < std::size(refused); i++) {
        // CREATE_ALWAYS would make the file if the name got through, so the empty root at the end
        // proves the refusal came first.
        EXPECT_EQ(Open(refused[i].c_str(), GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE) << i;
        EXPECT_EQ(GetLastError(), errors[i]) << i;
        EXPECT_FALSE(CreateDirectoryW(refused[i].c_str(), nullptr)) << i;
        EXPECT_EQ(GetLastError(), errors[i]) << i;
    }
    EXPECT_TRUE(fs::is_empty(root_));
}

// Names are UTF-8 on the host both ways: what CreateFileW makes a listing
// gives back, and names that differ stay apart.
TEST_F(HostFolderTest, NamesAreUtf8OnTheHost) {
    // These names need two, three and four bytes per character in UTF-8. The last begins with a
    // surrogate pair, two char16_t units that must become one host character, and holds a control
    // character, which is allowed.
    const std::u16string names[] = {u"\u00e9.img", u"\u00ff\u00fe.img", u"\u65e5\u672c.txt", u"\U0001F600 \u0001.bin"};
    for (const auto& name : names) {
        HANDLE h = Open((u"\\" + name).c_str(), GENERIC_WRITE, CREATE_NEW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::ToUtf8(name);
        CloseHandle(h);
        EXPECT_TRUE(fs::exists(root_ / platform::ToUtf8(name))) << platform::ToUtf8(name);
    }
    std::vector<std::u16string> listed;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(u"\\*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // FindFirstFileW has already filled in the first entry, so it is stored before the first
    // FindNextFileW.
    do listed.push_back(data.cFileName);
    while (FindNextFileW(search, &data));
    FindClose(search);
    std::vector<std::u16string> wanted(std::begin(names), std::end(names));
    std::sort(wanted.begin(), wanted.end());
    // The listing is not sorted here, so this also checks its order, by UTF-16 unit, and that it
    // holds no additional entries such as "." or "..".
    EXPECT_EQ(listed, wanted);
}

// A symbolic link that leads out of the root is not followed by any call;
// one that stays inside is.
TEST_F(HostFolderTest, NoLinkLeadsOutOfTheRoot) {
    PutHost(base_ / "outside" / "secret.txt", "secret");
    PutHost(root_ / "inside" / "a.txt", "inside");
    // Four kinds of link: an absolute one to a folder outside, a relative one that climbs to the
    // parent, one to a single file, and a relative one that stays inside.
    fs::create_directory_symlink(base_ / "outside", root_ / "out");
    fs::create_directory_symlink("..", root_ / "up");
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "s.txt");
    fs::create_directory_symlink("inside", root_ / "in");
    for (const char16_t* path : {u"\\out\\secret.txt", u"\\up\\outside\\secret.txt", u"\\s.txt"}) {
        EXPECT_EQ(Open(path, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
        // CREATE_ALWAYS would empty the target if the link were followed; the secret's text is
        // compared further down.
        EXPECT_EQ(Open(path, GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
        EXPECT_FALSE(SetFileAttributesW(path, FILE_ATTRIBUTE_READONLY));
    }
    EXPECT_FALSE(CreateDirectoryW(u"\\out\\made", nullptr));
    EXPECT_FALSE(DeleteFileW(u"\\out\\secret.txt"));
    EXPECT_FALSE(MoveFileW(u"\\out\\secret.txt", u"\\taken.txt"));
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(u"\\out\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(HostText(base_ / "outside" / "secret.txt"), "secret");
    // Exactly one entry is left outside: "made" was not created there and the secret was neither
    // moved nor deleted.
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "outside"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(root_ / "taken.txt"));
    // Shows that links are judged by where they lead and not refused as such.
    HANDLE h = Open(u"\\in\\a.txt", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(HostFolderTest, WithoutARootFolderNothingIsReached) {
    PutHost(root_ / "a.txt", "x");
    platform::storage::SetHostRoot("");
    EXPECT_EQ(Open(u"\\a.txt", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    // The file is still on the host, yet the error says the path is missing, not the file;
    // creating a folder fails the same way.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CreateDirectoryW(u"\\d", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(HostFolderTest, ABoardStateHoldsTheRootFolder) {
    const fs::path state = base_ / "state";
    fs::create_directories(state);
    // Replaces the root chosen in SetUp with the folder "root" inside the state folder. The test
    // makes only the state folder, so the call has to create "root" for the open below to work.
    ASSERT_TRUE(platform::storage::UseBoardState(state.string()));
    EXPECT_EQ(platform::storage::HostRoot(), (state / "root").string());
    HANDLE h = Open(u"\\saved.bin", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(fs::exists(state / "root" / "saved.bin"));
    ASSERT_TRUE(platform::storage::UseBoardState(state.string())) << "an existing root folder is used as it is";
    EXPECT_TRUE(fs::exists(state / "root" / "saved.bin"));
    // The state folder itself is not created: a missing one makes the call fail.
    EXPECT_FALSE(platform::storage::UseBoardState((base_ / "missing").string()));
}

TEST_F(HostFolderTest, DirectoriesSearchesMovesAndDeletes) {
    PutHost(root_ / "d" / "one.txt", "1");
    PutHost(root_ / "d" / "Two.TXT", "22");
    PutHost(root_ / "d" / "three.bin", "333");
    WIN32_FIND_DATAW fd;
    HANDLE s = FindFirstFileW(u"\\D\\*.txt", &fd);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> names{fd.cFileName};
    while (FindNextFileW(s, &fd)) names.push_back(fd.cFileName);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    // Both the folder and the pattern match without regard to case, so "Two.TXT" is found and
    // "three.bin" is not. The order is by plain character value, where the capital T comes before
    // the small o.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Two.TXT", u"one.txt"}));
    DWORD n;
    char c;
    EXPECT_FALSE(ReadFile(s, &c, 1, &n, nullptr)) << "a search handle is no file";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(FindClose(s));
    EXPECT_FALSE(FindClose(s));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // The target differs in case from the existing "Two.TXT" but counts as the same name, so the
    // move is refused.
    EXPECT_FALSE(MoveFileW(u"\\d\\one.txt", u"\\d\\two.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The destination comes first and the source second, the reverse of MoveFileW. The text "1"
    // replaces "22", and the host file keeps its old spelling "Two.TXT".
    ASSERT_TRUE(DeleteAndRenameFile(u"\\d\\two.txt", u"\\d\\one.txt"));
    EXPECT_EQ(HostText(root_ / "d" / "Two.TXT"), "1");
    EXPECT_FALSE(fs::exists(root_ / "d" / "one.txt"));
    // The new name finds the file being moved, which must not count as an existing target.
    ASSERT_TRUE(MoveFileW(u"\\d\\three.bin", u"\\d\\Three.bin")) << "a change of case only";
    EXPECT_TRUE(fs::exists(root_ / "d" / "Three.bin"));
    // "Two.TXT" and "Three.bin" are still inside; the same call succeeds below once both are
    // deleted.
    EXPECT_FALSE(RemoveDirectoryW(u"\\d"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(DeleteFileW(u"\\d"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(DeleteFileW(u"\\d\\two.txt"));
    ASSERT_TRUE(DeleteFileW(u"\\d\\three.bin"));
    ASSERT_TRUE(RemoveDirectoryW(u"\\d"));
    EXPECT_FALSE(fs::exists(root_ / "d"));
    EXPECT_EQ(FindFirstFileW(u"\\*.none", &fd), INVALID_HANDLE_VALUE);
    // The root is empty by now. A search that matches nothing reports ERROR_NO_MORE_FILES from the
    // first call, the same error that ends a listing.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
}

}  // namespace
