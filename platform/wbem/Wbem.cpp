/*
 * Serves a read-only subset of WMI from the machine facts of SystemFacts. createLocator hands out
 * a Locator; ConnectServer accepts a namespace of the class table and yields Services, whose
 * ExecQuery parses a simple "SELECT columns FROM class [WHERE property = 'literal']", builds every
 * instance of the matching class, keeps those whose property equals the literal, and wraps them in
 * an Enumerator. Next hands the rows out as ClassObjects, whose Get turns each name/value pair
 * into a VARIANT. The column list is only checked: every object carries all its class's
 * properties.
 */
#include "platform/wbem/Wbem.h"

#include "platform/wbem/ComObject.h"
#include "platform/wbem/SystemFacts.h"
#include "platform/Internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Identifiers of the WMI locator class and interfaces; each object below reports its IID through
// interfaceId.
const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IEnumWbemClassObject = {0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace Qeth::Platform::Wbem {

namespace {

// Codes of the WMI CIMTYPE enumeration, defined here for the two kinds of value Get reports.
constexpr CIMTYPE CIM_SINT32 = 3;
constexpr CIMTYPE CIM_STRING = 8;

// One property value: type VT_NULL means no value, text is meaningful only for VT_BSTR and number
// only for VT_I4.
struct Value {
    VARTYPE type = VT_NULL;
    std::wstring text;
    std::int32_t number = 0;
};

// An empty UTF-8 text becomes a null value rather than an empty string, so a fact that was not
// found reads as null and never matches a WHERE clause.
Value text(const std::string& utf8)
{
    Value value;
    if (!utf8.empty()) value.type = VT_BSTR, value.text = widen(utf8);
    return value;
}

Value number(std::int32_t n)
{
    Value value;
    value.type = VT_I4;
    value.number = n;
    return value;
}

using Instance = std::vector<std::pair<std::wstring, Value>>;

// Lower-cases ASCII letters only; other characters, accented ones included, are compared as they
// stand.
std::wstring lower(std::wstring s)
{
    for (wchar_t& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

bool sameName(const std::wstring& a, const std::wstring& b) { return lower(a) == lower(b); }

std::wstring trim(const std::wstring& s)
{
    std::size_t begin = 0, end = s.size();
    while (begin < end && std::iswspace(s[begin])) ++begin;
    while (end > begin && std::iswspace(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

// Returns the first property whose name matches without regard to case; the pointer lives as long
// as the instance.
const Value* find(const Instance& instance, const std::wstring& name)
{
    for (const auto& [property, value] : instance)
        if (sameName(property, name)) return &value;
    return nullptr;
}

// A class of the table: queries may name only its properties, and instances builds fresh rows on
// each call from the cached facts.
struct WmiClass {
    std::wstring nameSpace;
    std::wstring name;
    std::vector<std::wstring> properties;
    std::function<std::vector<Instance>()> instances;
};

std::vector<Instance> operatingSystems()
{
    const System::OperatingSystem os = System::operatingSystem();
    return {{{L"Caption", text(os.caption)},
             {L"OSArchitecture", text(os.architecture)},
             {L"SerialNumber", text(os.serialNumber)},
             {L"Version", text(os.version)},
             {L"BuildNumber", text(os.buildNumber)}}};
}

std::vector<Instance> processors()
{
    std::vector<Instance> result;
    for (const System::Processor& cpu : System::processors())
        result.push_back({{L"ProcessorId", text(cpu.processorId)},
                          {L"Manufacturer", text(cpu.manufacturer)},
                          {L"Name", text(cpu.name)},
                          {L"Version", text(cpu.version)}});
    return result;
}

// Index and the PHYSICALDRIVE number are the disk's position in physicalDisks' order: with sda,
// sdb and nvme0n1 present, nvme0n1 is index 2 and PHYSICALDRIVE2. The model fills both Model and
// Caption.
std::vector<Instance> diskDrives()
{
    std::vector<Instance> result;
    const auto disks = System::physicalDisks();
    for (std::size_t i = 0; i < disks.size(); ++i)
        result.push_back({{L"Index", number(static_cast<std::int32_t>(i))},
                          {L"Model", text(disks[i].model)},
                          {L"SerialNumber", text(disks[i].serialNumber)},
                          {L"Caption", text(disks[i].model)},
                          {L"DeviceID", text("\\\\.\\PHYSICALDRIVE" + std::to_string(i))}});
    return result;
}

// DeviceID is the same position as Win32_DiskDrive's Index, as text, so both classes number each
// disk alike; MediaType keeps the fact's 4, 3 or 0.
std::vector<Instance> physicalDisks()
{
    std::vector<Instance> result;
    const auto disks = System::physicalDisks();
    for (std::size_t i = 0; i < disks.size(); ++i)
        result.push_back({{L"DeviceID", text(std::to_string(i))},
                          {L"FriendlyName", text(disks[i].model)},
                          {L"SerialNumber", text(disks[i].serialNumber)},
                          {L"MediaType", number(disks[i].mediaType)}});
    return result;
}

// DeviceID is the interface index as text and GUID carries the interface name; the product name
// fills both Name and Description.
std::vector<Instance> networkAdapters()
{
    std::vector<Instance> result;
    for (const System::NetworkAdapter& adapter : System::networkAdapters())
        result.push_back({{L"DeviceID", text(std::to_string(adapter.index))},
                          {L"InterfaceIndex", number(adapter.index)},
                          {L"NetConnectionID", text(adapter.interfaceName)},
                          {L"Name", text(adapter.productName)},
                          {L"Description", text(adapter.productName)},
                          {L"MACAddress", text(adapter.macAddress)},
                          {L"GUID", text(adapter.interfaceName)},
                          {L"Manufacturer", text(adapter.manufacturer)},
                          {L"AdapterType", text(adapter.adapterType)},
                          {L"PNPDeviceID", text(adapter.pnpDeviceId)}});
    return result;
}

// A machine without DMI data has no Win32_BaseBoard instance at all.
std::vector<Instance> baseBoards()
{
    const auto board = System::baseBoard();
    if (!board) return {};
    return {{{L"Manufacturer", text(board->manufacturer)},
             {L"Product", text(board->product)},
             {L"Version", text(board->version)},
             {L"SerialNumber", text(board->serialNumber)}}};
}

std::vector<Instance> computerSystems()
{
    const System::ComputerSystem computer = System::computerSystem();
    return {{{L"Manufacturer", text(computer.manufacturer)},
             {L"Model", text(computer.model)},
             {L"Name", text(computer.name)},
             {L"Domain", text(computer.domain)}}};
}

// Each USB interface becomes one entity, its identifier filling both DeviceID and PNPDeviceID.
std::vector<Instance> pnpEntities()
{
    std::vector<Instance> result;
    for (const System::UsbInterface& entity : System::usbInterfaces())
        result.push_back({{L"Name", text(entity.name)},
                          {L"Manufacturer", text(entity.manufacturer)},
                          {L"DeviceID", text(entity.deviceId)},
                          {L"PNPDeviceID", text(entity.deviceId)},
                          {L"Service", text(entity.service)}});
    return result;
}

// Every AntivirusProduct instance has exactly these six properties in this order, whatever the
// data file holds.
const std::vector<std::wstring> antivirusProperties = {L"displayName", L"instanceGuid", L"pathToSignedProductExe",
                                                        L"pathToSignedReportingExe", L"productState", L"timestamp"};

// productState is a number; a text of the data file that is not one is handed out as it stands.
Value antivirusValue(const std::wstring& property, const std::string& raw)
{
    // Example: productState "397568" becomes VT_I4 397568, while "12abc" stays text and an empty
    // value becomes null.
    if (!sameName(property, L"productState") || raw.empty()) return text(raw);
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(raw.c_str(), &end, 10);
    // The bounds admit any value that fits either a signed or an unsigned 32-bit number; errno
    // catches overflow of strtoll itself.
    if (errno != 0 || *end != '\0' || n < INT32_MIN || n > UINT32_MAX) return text(raw);
    // Unsigned values above INT32_MAX wrap through uint32: "4294967295" becomes -1 and
    // "2147483648" becomes INT32_MIN.
    return number(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
}

std::vector<Instance> antivirusProducts()
{
    std::vector<Instance> result;
    for (const auto& product : System::antivirusProducts()) {
        Instance instance;
        for (const std::wstring& property : antivirusProperties) {
            // File names match the property without regard to case and, when several lines match,
            // the last one wins; a property the product lacks becomes null.
            std::optional<std::string> raw;
            for (const auto& [name, value] : product)
                if (sameName(widen(name), property)) raw = value;
            instance.emplace_back(property, raw ? antivirusValue(property, *raw) : Value{});
        }
        result.push_back(std::move(instance));
    }
    return result;
}

// WMI's default namespace, shared by most classes of the table.
const std::wstring cimv2 = L"root\\cimv2";

// Built once on first use; every namespace is written in lower case with backslashes, the form
// ConnectServer folds its argument into.
const std::vector<WmiClass>& classes()
{
    static const std::vector<WmiClass> all = {
        {cimv2, L"Win32_OperatingSystem", {L"Caption", L"OSArchitecture", L"SerialNumber", L"Version", L"BuildNumber"}, operatingSystems},
        {cimv2, L"Win32_Processor", {L"ProcessorId", L"Manufacturer", L"Name", L"Version"}, processors},
        {cimv2, L"Win32_DiskDrive", {L"Index", L"Model", L"SerialNumber", L"Caption", L"DeviceID"}, diskDrives},
        {cimv2, L"Win32_NetworkAdapter",
         {L"DeviceID", L"InterfaceIndex", L"NetConnectionID", L"Name", L"Description", L"MACAddress", L"GUID",
          L"Manufacturer", L"AdapterType", L"PNPDeviceID"},
         networkAdapters},
        {cimv2, L"Win32_BaseBoard", {L"Manufacturer", L"Product", L"Version", L"SerialNumber"}, baseBoards},
        {cimv2, L"Win32_ComputerSystem", {L"Manufacturer", L"Model", L"Name", L"Domain"}, computerSystems},
        {cimv2, L"Win32_PnPEntity", {L"Name", L"Manufacturer", L"DeviceID", L"PNPDeviceID", L"Service"}, pnpEntities},
        {L"root\\securitycenter2", L"AntivirusProduct", antivirusProperties, antivirusProducts},
        {L"root\\microsoft\\windows\\storage", L"MSFT_PhysicalDisk", {L"DeviceID", L"FriendlyName", L"SerialNumber", L"MediaType"},
         physicalDisks},
    };
    return all;
}

// Case-insensitive lookup in the class's property list; "*" is no property and is handled by the
// caller.
bool hasProperty(const WmiClass& wmiClass, const std::wstring& name)
{
    for (const std::wstring& property : wmiClass.properties)
        if (sameName(property, name)) return true;
    return false;
}

// A parsed WQL query. `valid` is false for a text that is no query at all; `problem` holds the
// error that the enumeration reports for a query WMI accepts but cannot run.
struct Query {
    bool valid = false;
    // Items of the SELECT list, trimmed, in order; an empty list stays empty.
    std::vector<std::wstring> columns;
    std::wstring className;
    // whereProperty and whereValue are set only for a query with a WHERE clause; whereValue holds
    // the literal without its quotes.
    std::wstring whereProperty;
    std::optional<std::wstring> whereValue;
};

// Position of a keyword standing alone (blanks or the text's ends around it), case-insensitive.
std::size_t findKeyword(const std::wstring& text, const std::wstring& keyword, std::size_t from)
{
    const std::wstring lowered = lower(text);
    // A hit counts only with a blank or a text end on each side, so FROM inside "FROMAGE" or
    // "xFROM" is passed over; the search is case-insensitive while the blank test reads the
    // original text, which has the same length.
    for (std::size_t at = lowered.find(lower(keyword), from); at != std::wstring::npos;
         at = lowered.find(lower(keyword), at + 1)) {
        const bool before = at == 0 || std::iswspace(text[at - 1]);
        const std::size_t after = at + keyword.size();
        if (before && (after == text.size() || std::iswspace(text[after]))) return at;
    }
    return std::wstring::npos;
}

// Example: "SELECT Name, Model FROM Win32_DiskDrive WHERE Index='1'" gives columns Name and Model,
// class Win32_DiskDrive, property Index and value "1". Any shape that fails a check gives an
// invalid query.
Query parse(const std::wstring& wql)
{
    Query query;
    const std::wstring text = trim(wql);
    // SELECT must start the trimmed text and FROM is searched from offset 6, its end; "SELECT FROM
    // X" parses with an empty column list.
    if (findKeyword(text, L"SELECT", 0) != 0) return query;
    const std::size_t from = findKeyword(text, L"FROM", 6);
    if (from == std::wstring::npos) return query;
    const std::wstring columns = trim(text.substr(6, from - 6));
    std::wstring rest = trim(text.substr(from + 4));
    const std::size_t where = findKeyword(rest, L"WHERE", 0);
    std::wstring condition;
    if (where != std::wstring::npos) {
        // Everything after WHERE is the condition and everything before it the class name.
        condition = trim(rest.substr(where + 5));
        rest = trim(rest.substr(0, where));
    }
    // The class name must be one token without blanks, commas or quotes, so "FROM A, B" is
    // rejected.
    if (rest.empty() || rest.find_first_of(L" \t\r\n,'\"") != std::wstring::npos) return query;
    query.className = rest;
    if (where != std::wstring::npos) {
        // The condition splits at its first '=': only equality with a quoted literal is
        // understood, and any other condition makes the query invalid.
        const std::size_t equals = condition.find(L'=');
        if (equals == std::wstring::npos) return query;
        query.whereProperty = trim(condition.substr(0, equals));
        const std::wstring literal = trim(condition.substr(equals + 1));
        // The literal must be enclosed by a matching pair of single or double quotes; 'x" or a
        // lone quote fails.
        if (query.whereProperty.empty() || literal.size() < 2 || (literal.front() != L'\'' && literal.front() != L'"') ||
            literal.back() != literal.front())
            return query;
        query.whereValue = literal.substr(1, literal.size() - 2);
    }
    // Columns split at every comma, each trimmed; a trailing comma leaves an empty column, which
    // ExecQuery later rejects.
    if (!columns.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = columns.find(L',', start);
            query.columns.push_back(trim(columns.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start)));
            if (comma == std::wstring::npos) break;
            start = comma + 1;
        }
    }
    query.valid = true;
    return query;
}

// The text a WHERE literal is compared with: numbers in decimal, null as empty.
std::wstring valueText(const Value& value)
{
    if (value.type == VT_BSTR) return value.text;
    if (value.type == VT_I4) return std::to_wstring(value.number);
    return L"";
}

// A class object over its own copy of one instance; only Get is served here.
class ClassObject final : public Com::Object<IWbemClassObject> {
public:
    explicit ClassObject(Instance instance) : instance(std::move(instance)) {}

    // Flags are ignored; value, type and flavor are each optional.
    HRESULT Get(LPCWSTR name, long, VARIANT* value, CIMTYPE* type, long* flavor) override
    {
        if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
        const Value* found = find(instance, name);
        if (found == nullptr) return WBEM_E_NOT_FOUND;
        if (value != nullptr) {
            // A null value comes out as VT_NULL; a text is copied into a new BSTR held by the
            // caller's VARIANT.
            VariantInit(value);
            value->vt = found->type;
            if (found->type == VT_I4) value->lVal = found->number;
            if (found->type == VT_BSTR) {
                value->bstrVal = SysAllocStringLen(found->text.data(), static_cast<UINT>(found->text.size()));
                // On allocation failure the VARIANT is reset to empty so the caller has nothing to
                // free.
                if (value->bstrVal == nullptr) {
                    value->vt = VT_EMPTY;
                    return E_OUTOFMEMORY;
                }
            }
        }
        // A null value is reported as a string property.
        if (type != nullptr) *type = found->type == VT_I4 ? CIM_SINT32 : CIM_STRING;
        if (flavor != nullptr) *flavor = 0;
        return WBEM_S_NO_ERROR;
    }

protected:
    const IID& interfaceId() const override { return IID_IWbemClassObject; }

private:
    Instance instance;
};

// Hands out query rows in order; problem holds a query error found after the class was known.
class Enumerator final : public Com::Object<IEnumWbemClassObject> {
public:
    Enumerator(std::vector<Instance> instances, HRESULT problem) : instances(std::move(instances)), problem(problem) {}

    // The timeout is ignored. Example: with 3 rows left and count 10, three new ClassObjects fill
    // the first slots, returned is 3 and the result WBEM_S_FALSE; the next call returns 0 and
    // WBEM_S_FALSE.
    HRESULT Next(long, ULONG count, IWbemClassObject** objects, ULONG* returned) override
    {
        if (objects == nullptr || returned == nullptr) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        // A query error is returned on every call and no row is handed out.
        if (FAILED(problem)) return problem;
        while (*returned < count && position < instances.size())
            objects[(*returned)++] = new ClassObject(instances[position++]);
        return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

protected:
    const IID& interfaceId() const override { return IID_IEnumWbemClassObject; }

private:
    std::vector<Instance> instances;
    std::size_t position = 0;
    HRESULT problem;
};

class Services final : public Com::Object<IWbemServices> {
public:
    // The namespace arrives already lower-cased by ConnectServer and must equal a table entry
    // exactly.
    explicit Services(std::wstring nameSpace) : nameSpace(std::move(nameSpace)) {}

    HRESULT ExecQuery(const BSTR language, const BSTR queryText, long, IWbemContext*, IEnumWbemClassObject** result) override
    {
        // Flags and context are ignored; only the WQL language is accepted, compared without
        // regard to case.
        if (result == nullptr || language == nullptr || queryText == nullptr) return WBEM_E_INVALID_PARAMETER;
        *result = nullptr;
        if (!sameName(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        const Query query = parse(queryText);
        if (!query.valid) return WBEM_E_INVALID_QUERY;
        const WmiClass* wmiClass = nullptr;
        for (const WmiClass& candidate : classes())
            if (candidate.nameSpace == nameSpace && sameName(candidate.name, query.className)) wmiClass = &candidate;
        if (wmiClass == nullptr) return WBEM_E_INVALID_CLASS;

        // An empty SELECT list, a column that is neither "*" nor a property, or an unknown WHERE
        // property marks the query as failing; the error reaches the caller only through Next.
        HRESULT problem = query.columns.empty() ? WBEM_E_INVALID_QUERY : S_OK;
        for (const std::wstring& column : query.columns)
            if (column != L"*" && !hasProperty(*wmiClass, column)) problem = WBEM_E_INVALID_QUERY;
        if (query.whereValue && !hasProperty(*wmiClass, query.whereProperty)) problem = WBEM_E_INVALID_QUERY;

        std::vector<Instance> rows;
        if (SUCCEEDED(problem)) {
            // With a WHERE clause a row stays only when its value, as text, equals the literal
            // without regard to case, so WHERE Index = '0' matches the number 0 and a null value
            // never matches.
            for (Instance& instance : wmiClass->instances()) {
                if (query.whereValue) {
                    const Value* value = find(instance, query.whereProperty);
                    if (value == nullptr || value->type == VT_NULL || !sameName(valueText(*value), *query.whereValue))
                        continue;
                }
                rows.push_back(std::move(instance));
            }
        }
        *result = new Enumerator(std::move(rows), problem);
        // Success is returned even for a failing query, whose error waits in the enumerator.
        return WBEM_S_NO_ERROR;
    }

protected:
    const IID& interfaceId() const override { return IID_IWbemServices; }

private:
    std::wstring nameSpace;
};

// ConnectServer uses only the namespace path; user, password, locale, authority, flags and context
// are ignored.
class Locator final : public Com::Object<IWbemLocator> {
public:
    HRESULT ConnectServer(const BSTR networkResource, const BSTR, const BSTR, const BSTR, long, const BSTR, IWbemContext*,
                          IWbemServices** services) override
    {
        if (services == nullptr || networkResource == nullptr) return WBEM_E_INVALID_PARAMETER;
        *services = nullptr;
        // The path is lower-cased and slashes become backslashes, so "ROOT/CIMV2" finds
        // "root\cimv2"; the result must equal a namespace of the table exactly.
        std::wstring name = lower(networkResource);
        for (wchar_t& c : name)
            if (c == L'/') c = L'\\';
        for (const WmiClass& wmiClass : classes()) {
            if (wmiClass.nameSpace == name) {
                *services = new Services(name);
                return WBEM_S_NO_ERROR;
            }
        }
        return WBEM_E_INVALID_NAMESPACE;
    }

protected:
    const IID& interfaceId() const override { return IID_IWbemLocator; }
};

}  // namespace

// Hands the caller the interface asked for through QueryInterface; Release then gives up the
// reference this function held, so the object lives on only through the caller's reference, if
// any.
HRESULT createLocator(REFIID iid, void** object)
{
    auto* locator = new Locator();
    const HRESULT result = locator->QueryInterface(iid, object);
    locator->Release();
    return result;
}

}  // namespace Qeth::Platform::Wbem
