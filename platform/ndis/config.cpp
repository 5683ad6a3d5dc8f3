// The adapter's configuration: its "Comm\<instance>\Parms" key.
#include <cstring>
#include <list>

#include "ndis_internal.h"

namespace platform::ndis {
namespace {

// Serves a miniport's reads of its registry parameters while it initializes. An open checks the
// context against the adapter table, opens the key and puts a Configuration in g_configurations;
// the reads and the close look the handle up there before using it. Results handed to the driver
// point into the Configuration itself, so they stay valid until the close or ResetConfiguration
// deletes it. The set is shared under the wrapper's lock, which is not held during the driver's
// registry reads.
struct Configuration {
    HKEY key = nullptr;
    std::list<NDIS_CONFIGURATION_PARAMETER> parameters;  // handed out until closed
    std::list<std::u16string> strings;
    uint8_t address[6] = {};
};

std::set<Configuration*> g_configurations;

// The handle is compared with the set before it is dereferenced, so null or a closed handle yields
// null. It takes the lock itself; callers must not hold it.
Configuration* ConfigurationOf(NDIS_HANDLE h) {
    std::lock_guard<std::mutex> lock(Lock());
    auto* c = static_cast<Configuration*>(h);
    return g_configurations.count(c) != 0 ? c : nullptr;
}

// Skips leading spaces, but a trailing space, a sign or any other character fails the whole text.
// With base 16, "0x1F" and "1F" both give 31. On failure *value is left as it was.
bool ParseNumber(const std::u16string& text, int base, ULONG* value) {
    size_t at = 0;
    while (at < text.size() && text[at] == u' ') at++;
    if (base == 16 && text.size() >= at + 2 && text[at] == u'0' && (text[at + 1] == u'x' || text[at + 1] == u'X'))
        at += 2;
    // Catches empty text, spaces alone and a bare "0x", which would otherwise pass as 0.
    if (at == text.size()) return false;
    uint64_t v = 0;
    for (; at < text.size(); at++) {
        const char16_t c = text[at];
        int d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return false;
        v = v * base + d;
        // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // the 64-bit sum cannot wrap.
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<ULONG>(v);
    return true;
}

// A value of the key as type and bytes; false when it is not there.
bool ReadValue(HKEY key, const std::u16string& name, DWORD* type, std::vector<BYTE>* data) {
    DWORD size = 0;
    // The first query only asks for the size; the second fetches the bytes.
    if (RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
    // The extra character keeps the buffer non-empty even for a value of no bytes; the resize
    // below cuts it off again.
    data->assign(size + sizeof(WCHAR), 0);
    if (RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &size) != ERROR_SUCCESS) return false;
    data->resize(size);
    return true;
}

// Drops the terminators stored with the value, so lengths count text only; for a REG_MULTI_SZ the
// final pair goes, while the nulls between its strings stay. An odd last byte is ignored.
std::u16string TextOf(const std::vector<BYTE>& data) {
    std::u16string s(data.size() / sizeof(WCHAR), u'\0');
    std::memcpy(s.data(), data.data(), s.size() * sizeof(WCHAR));
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}

}  // namespace

void ResetConfiguration() {
    std::lock_guard<std::mutex> lock(Lock());
    for (auto* c : g_configurations) {
        // The driver may have left these open, so reset closes the keys in its place; pointers it
        // got from them are dead afterwards.
        if (c->key != nullptr) RegCloseKey(c->key);
        delete c;
    }
    g_configurations.clear();
}

}  // namespace platform::ndis

using namespace platform::ndis;

VOID NdisOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configurationHandle,
                           NDIS_HANDLE wrapperConfigurationContext) {
    *configurationHandle = nullptr;
    std::u16string instance;
    {
        std::lock_guard<std::mutex> lock(Lock());
        auto a = AdapterOf(wrapperConfigurationContext);
        // The context is good only while the adapter's Initialize runs.
        if (a == nullptr || a->live || a->halted) {
            AddProblemLocked("NdisOpenConfiguration with a context outside an Initialize");
            *status = NDIS_STATUS_FAILURE;
            return;
        }
        // Copied so that the registry can be opened after the lock is released; adapter "BGW1"
        // reads "Comm\BGW1\Parms".
        instance = a->instance;
    }
    const std::u16string path = u"Comm\\" + instance + u"\\Parms";
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &key) != ERROR_SUCCESS) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    auto* c = new Configuration;
    c->key = key;
    {
        std::lock_guard<std::mutex> lock(Lock());
        g_configurations.insert(c);
    }
    *configurationHandle = c;
    *status = NDIS_STATUS_SUCCESS;
}

VOID NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameter,
                           NDIS_HANDLE configurationHandle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type) {
    *status = NDIS_STATUS_FAILURE;
    *parameter = nullptr;
    Configuration* c = ConfigurationOf(configurationHandle);
    if (c == nullptr || keyword == nullptr || keyword->Buffer == nullptr) return;
    // Length counts bytes and the buffer need not end in a null, so the name is built from the
    // count.
    const std::u16string name(keyword->Buffer, keyword->Length / sizeof(WCHAR));
    DWORD valueType = 0;
    std::vector<BYTE> data;
    if (!ReadValue(c->key, name, &valueType, &data)) return;
    NDIS_CONFIGURATION_PARAMETER p{};
    // A REG_DWORD comes back as a number whatever type was asked for; a request for a string gets
    // NdisParameterInteger.
    if (valueType == REG_DWORD && data.size() == 4) {
        std::memcpy(&p.ParameterData.IntegerData, data.data(), 4);
        p.ParameterType = type == NdisParameterHexInteger ? NdisParameterHexInteger : NdisParameterInteger;
    } else if (valueType == REG_SZ && (type == NdisParameterInteger || type == NdisParameterHexInteger)) {
        // The requested type picks the base: the string "10" reads as 10 for an integer and as 16
        // for a hex integer.
        if (!ParseNumber(TextOf(data), type == NdisParameterHexInteger ? 16 : 10, &p.ParameterData.IntegerData))
            return;
        p.ParameterType = type;
    } else if (valueType == REG_SZ || valueType == REG_MULTI_SZ) {
        // The text lives in a list because its elements never move: a later read leaves the Buffer
        // of an earlier one valid, which a vector's growth could not promise.
        std::u16string& text = c->strings.emplace_back(TextOf(data));
        p.ParameterType = valueType == REG_SZ ? NdisParameterString : NdisParameterMultiString;
        p.ParameterData.StringData.Buffer = text.data();
        p.ParameterData.StringData.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        // MaximumLength takes in the null that the string keeps after its text: "abc" gives Length
        // 6 and MaximumLength 8.
        p.ParameterData.StringData.MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
    } else {
        return;
    }
    *parameter = &c->parameters.emplace_back(p);
    *status = NDIS_STATUS_SUCCESS;
}

VOID NdisReadNetworkAddress(PNDIS_STATUS status, PVOID* networkAddress, PUINT networkAddressLength,
                            NDIS_HANDLE configurationHandle) {
    *status = NDIS_STATUS_FAILURE;
    *networkAddress = nullptr;
    *networkAddressLength = 0;
    Configuration* c = ConfigurationOf(configurationHandle);
    if (c == nullptr) return;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(c->key, u"NetworkAddress", &type, &data) || type != REG_SZ) return;
    const std::u16string text = TextOf(data);
    std::u16string digits;
    for (size_t i = 0; i < text.size(); i++) {
        const char16_t ch = text[i];
        if (ch == u'-' || ch == u':') {
            // A separator may stand only between whole bytes: "00-0E" passes, "0-00E" does not.
            if (digits.size() % 2 != 0) return;
            continue;
        }
        digits += ch;
    }
    // Six bytes of two digits each, separators not counted; "000EC6451201" and "00-0E-C6-45-12-01"
    // are the same address.
    if (digits.size() != 12) return;
    for (int i = 0; i < 6; i++) {
        ULONG v;
        if (!ParseNumber(digits.substr(i * 2, 2), 16, &v)) return;
        // Written into the configuration, since the driver gets a pointer to it; a second read
        // overwrites the same six bytes.
        c->address[i] = static_cast<uint8_t>(v);
    }
    *networkAddress = c->address;
    *networkAddressLength = 6;
    *status = NDIS_STATUS_SUCCESS;
}

VOID NdisCloseConfiguration(NDIS_HANDLE configurationHandle) {
    Configuration* c = ConfigurationOf(configurationHandle);
    if (c == nullptr) {
        AddProblem("NdisCloseConfiguration of a configuration not open");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(Lock());
        // Out of the set before the key is closed and the memory freed, so that no later lookup
        // finds it.
        g_configurations.erase(c);
    }
    RegCloseKey(c->key);
    delete c;
}
