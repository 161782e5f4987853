/*
 * Answers system-information requests on Windows. The factory maps a component name to a
 * SystemComponent subclass. Most subclasses translate the requested field names into WMI property
 * names through a fixed table; querySystemInfo then builds a WQL SELECT, runs it through COM, and
 * returns one row of (field, text) pairs per object, in the order the fields were requested. Some
 * components reshape those rows, while owner, firewall and installed programs answer from other
 * APIs. An unknown field raises SYSTEMINFO_UNKNOWN_FIELD, and an unknown component name raises
 * SYSTEMINFO_UNKNOWN_COMPONENT.
 */
#include "base/SystemComponent_windows.h"

#include "base/BaseMessages.h"
#include "base/InstalledPrograms.h"
#include "base/MachineIdentity.h"
#include "platform/wbem/Com.h"
#include "platform/wbem/User.h"
#include "platform/wbem/Wbem.h"
#include "platform/kernel32/WideText.h"
#include "platform/wbem/Wsc.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>

namespace {

using Qeth::Base::SystemInfoRow;

// Joins COM as a member of the multithreaded apartment for the life of the object.
class CoInitializeWrapper {
public:
    CoInitializeWrapper()
    {
        // S_FALSE, returned for a thread already in the multithreaded apartment, counts as success
        // and is balanced by the destructor's CoUninitialize. When this raises, the destructor
        // does not run, so nothing is uninitialised.
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
            Qeth::Base::raise(Qeth::Base::Messages::SYSTEMINFO_INTERNAL_ERROR, -1, "CoInitializeWrapper::CoInitializeWrapper", 39);
    }
    ~CoInitializeWrapper() { CoUninitialize(); }
    CoInitializeWrapper(const CoInitializeWrapper&) = delete;
    CoInitializeWrapper& operator=(const CoInitializeWrapper&) = delete;
};

struct ComRelease {
    // Used as a unique_ptr deleter, so each interface obtained below is released once when its
    // holder leaves scope.
    void operator()(IUnknown* object) const
    {
        if (object != nullptr) object->Release();
    }
};
template <class Interface>
using ComPointer = std::unique_ptr<Interface, ComRelease>;

struct BstrFree {
    void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

// A VARIANT that is cleared when it goes out of scope.
struct ScopedVariant {
    ScopedVariant() { VariantInit(&value); }
    ~ScopedVariant() { VariantClear(&value); }
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;
    VARIANT value;
};

// A property value as text: empty for EMPTY and NULL, decimal for I4, otherwise the string in
// the ANSI code page with every byte outside printable ASCII made a blank, trimmed.
std::string variantToString(const VARIANT& value)
{
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) return "";
    if (value.vt == VT_I4) return std::to_string(value.lVal);
    if (value.bstrVal == nullptr) return "";
    // With -1 as the length, the first call returns the size needed including the terminator; the
    // text is sized to that and the terminator is cut off after the second call.
    const int size = WideCharToMultiByte(CP_ACP, 0, value.bstrVal, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "";
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, value.bstrVal, -1, text.data(), size, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size) - 1);
    // Control and non-ASCII bytes become blanks: "a\tb" turns into "a b".
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = ' ';
    const auto notSpace = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
    // Trimming comes after the replacement, so bytes that were replaced at either end disappear as
    // well.
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

using ColumnTable = std::map<std::string, std::wstring>;

// The table's property for every field, in order; an unknown field raises with the caller's place.
std::vector<std::wstring> columnsFromTable(const std::vector<std::string>& fields, const ColumnTable& table,
                                           const std::string& function, int line)
{
    // The columns come out in the order of fields, and an unknown field raises before any query is
    // made.
    std::vector<std::wstring> columns;
    for (const std::string& field : fields) {
        const auto found = table.find(field);
        if (found == table.end()) Qeth::Base::raise(Qeth::Base::Messages::SYSTEMINFO_UNKNOWN_FIELD, -1, function, line);
        columns.push_back(found->second);
    }
    return columns;
}

void unknownField(const std::string& function, int line)
{
    Qeth::Base::raise(Qeth::Base::Messages::SYSTEMINFO_UNKNOWN_FIELD, -1, function, line);
}

SystemInfoRow::iterator findPair(SystemInfoRow& row, const std::string& field)
{
    // Returns the first pair with that name; a field requested twice appears twice in a row.
    return std::find_if(row.begin(), row.end(), [&](const auto& pair) { return pair.first == field; });
}

void removePairs(SystemInfoRow& row, const std::string& field)
{
    // Every pair with that name is removed, not only the first.
    row.erase(std::remove_if(row.begin(), row.end(), [&](const auto& pair) { return pair.first == field; }), row.end());
}

// A decimal number of a WMI value (std::stoi); a text that is no number, or one too large, ends
// the request with the texts this system's answers carry for those two faults.
int decimal(const std::string& text)
{
    // std::stoi skips leading whitespace and stops at the first character that is not a digit, so
    // "12abc" gives 12; only a text with no leading number, or one outside int, throws.
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

const std::wstring cimv2 = L"ROOT\\CIMV2";

}  // namespace

namespace Qeth::Base {

SystemComponent::~SystemComponent() = default;
SystemComponent_windows::~SystemComponent_windows() = default;

// For columns {Caption, Version} and class Win32_X this builds "SELECT Caption, Version  FROM
// Win32_X", with two blanks before FROM. className may carry a WHERE clause, which ends up after
// FROM.
std::wstring SystemComponent_windows::buildQuery(std::vector<std::wstring> columns, std::wstring className)
{
    std::wstring query = L"SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        query += columns[i];
        if (i + 1 < columns.size()) query += L",";
        query += L" ";
    }
    return query + L" FROM " + className;
}

// fields and columns run in parallel: fields[i] names the value of columns[i] in every row, so
// fields must have at least as many entries as columns.
std::vector<SystemInfoRow> SystemComponent_windows::querySystemInfo(std::vector<std::string> fields,
                                                                    std::vector<std::wstring> columns,
                                                                    std::wstring className, std::wstring wmiNamespace)
{
    static const std::string function = "Qeth::Base::SystemComponent_windows::querySystemInfo";
    const std::wstring queryText = buildQuery(columns, className);
    std::vector<SystemInfoRow> rows;

    // Declared first, so that every interface below is released before COM is left.
    const CoInitializeWrapper com;

    // Sets process-wide COM security, with default authentication and impersonation, before any
    // interface is obtained.
    if (FAILED(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr)))
        raise(Messages::SYSTEMINFO_INTERNAL_ERROR, -1, function, 112);

    IWbemLocator* rawLocator = nullptr;
    // Each raw pointer is wrapped in a ComPointer right after it is obtained, so a later raise
    // still releases it.
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(&rawLocator))))
        raise(Messages::SYSTEMINFO_INTERNAL_ERROR, -1, function, 123);
    const ComPointer<IWbemLocator> locator(rawLocator);

    IWbemServices* rawServices = nullptr;
    const Bstr resource(SysAllocString(wmiNamespace.c_str()));
    // Connects to the given namespace with the current user's credentials, since user, password
    // and authority are all null.
    if (FAILED(locator->ConnectServer(resource.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &rawServices)))
        raise(Messages::SYSTEMINFO_INTERNAL_ERROR, -1, function, 139);
    const ComPointer<IWbemServices> services(rawServices);

    // Sets the proxy's security so that calls through services carry the caller's identity at the
    // impersonation level.
    if (FAILED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE)))
        raise(Messages::SYSTEMINFO_INTERNAL_ERROR, -1, function, 153);

    IEnumWbemClassObject* rawEnumerator = nullptr;
    const Bstr language(SysAllocString(L"WQL"));
    const Bstr text(SysAllocString(queryText.c_str()));
    // Forward-only with immediate return: the results are fetched one at a time through Next
    // rather than gathered in advance.
    if (FAILED(services->ExecQuery(language.get(), text.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                   nullptr, &rawEnumerator)))
        raise(Messages::SYSTEMINFO_INTERNAL_ERROR, -1, function, 164);
    const ComPointer<IEnumWbemClassObject> enumerator(rawEnumerator);

    while (true) {
        IWbemClassObject* rawObject = nullptr;
        ULONG returned = 0;
        // Waits without a limit for one object at a time; the loop ends as soon as Next hands back
        // none.
        enumerator->Next(WBEM_INFINITE, 1, &rawObject, &returned);
        if (returned == 0) break;
        const ComPointer<IWbemClassObject> object(rawObject);
        SystemInfoRow row;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            ScopedVariant value;
            // ScopedVariant starts as VT_EMPTY, so a property that Get does not fill reads as ""
            // and the variant is cleared after each column.
            object->Get(columns[i].c_str(), 0, &value.value, nullptr, nullptr);
            row.emplace_back(fields[i], variantToString(value.value));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Operating system

std::wstring OperationSystemComponent::className() { return L"Win32_OperatingSystem"; }

std::vector<std::wstring> OperationSystemComponent::fieldsToColumns(std::vector<std::string> fields)
{
    static const ColumnTable table = {{"edition", L"Caption"}, {"architecture", L"OSArchitecture"},
                                      {"productId", L"SerialNumber"}, {"version", L"Version"},
                                      {"buildNumber", L"BuildNumber"}};
    // For fields {"version", "edition"} this gives columns {Version, Caption}.
    return columnsFromTable(fields, table, "Qeth::Base::OperationSystemComponent::fieldsToColumns", 287);
}

std::vector<SystemInfoRow> OperationSystemComponent::query(const std::vector<std::string>& fields)
{
    std::vector<SystemInfoRow> rows = querySystemInfo(fields, fieldsToColumns(fields), className(), cimv2);
    for (SystemInfoRow& row : rows) {
        const auto architecture = findPair(row, "architecture");
        if (architecture == row.end()) continue;
        // "32" is tested first: "64-bit" becomes "x64" and "32-bit" becomes "x32"; text with
        // neither is left as it is.
        if (architecture->second.find("32") != std::string::npos) architecture->second = "x32";
        else if (architecture->second.find("64") != std::string::npos) architecture->second = "x64";
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Owner

std::wstring OwnerComponent::className() { return L""; }
std::vector<std::wstring> OwnerComponent::fieldsToColumns(std::vector<std::string>) { return {}; }

std::vector<SystemInfoRow> OwnerComponent::query(const std::vector<std::string>& fields)
{
    SystemInfoRow row;
    for (const std::string& field : fields) {
        // Every field must be userName, and each one adds another userName pair; the answer is
        // always one row, which is empty when no fields were asked for.
        if (field != "userName") unknownField("Qeth::Base::OwnerComponent::query", 435);
        WCHAR buffer[257] = {};
        DWORD length = 257;
        // The buffer starts zeroed, so when nothing is written the conversion sees an empty text,
        // size is 1, and name ends up "".
        GetUserNameW(buffer, &length);
        const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, -1, nullptr, 0, nullptr, nullptr);
        // The guard keeps name at least one byte long, so the resize below cannot underflow.
        std::string name(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
        if (size > 0) WideCharToMultiByte(CP_UTF8, 0, buffer, -1, name.data(), size, nullptr, nullptr);
        name.resize(name.size() - 1);
        row.emplace_back("userName", name);
    }
    return {row};
}

// ---------------------------------------------------------------------------------------------
// Base board

std::wstring BaseBoardComponent::className() { return L"Win32_BaseBoard"; }

std::vector<std::wstring> BaseBoardComponent::fieldsToColumns(std::vector<std::string> fields)
{
    static const ColumnTable table = {{"manufacturer", L"Manufacturer"}, {"product", L"Product"},
                                      {"version", L"Version"}, {"serialNumber", L"SerialNumber"}};
    return columnsFromTable(fields, table, "Qeth::Base::BaseBoardComponent::fieldsToColumns", 1163);
}

std::vector<SystemInfoRow> BaseBoardComponent::query(const std::vector<std::string>& fields)
{
    return querySystemInfo(fields, fieldsToColumns(fields), className(), cimv2);
}

// ---------------------------------------------------------------------------------------------
// Processor

std::wstring CpuComponent::className() { return L"Win32_Processor"; }

std::vector<std::wstring> CpuComponent::fieldsToColumns(std::vector<std::string> fields)
{
    static const ColumnTable table = {{"id", L"ProcessorId"}, {"manufacturer", L"Manufacturer"}, {"name", L"Name"},
                                      {"version", L"Version"}};
    return columnsFromTable(fields, table, "Qeth::Base::CpuComponent::fieldsToColumns", 577);
}

std::vector<SystemInfoRow> CpuComponent::query(const std::vector<std::string>& fields)
{
    std::vector<std::string> wmiFields;
    std::vector<std::string> signatureFields;
    for (const std::string& field : fields) {
        // Fields outside both lists are dropped without raising, unlike the other components.
        if (field == "id" || field == "manufacturer" || field == "name" || field == "version") wmiFields.push_back(field);
        else if (field == "processorInfoAndFeatureBits") signatureFields.push_back(field);
    }
    std::vector<SystemInfoRow> rows = querySystemInfo(wmiFields, fieldsToColumns(wmiFields), className(), cimv2);
    SystemInfoRow signatures;
    // Each signature request builds a new MachineIdentity, but only the first pair is used below.
    for (std::size_t i = 0; i < signatureFields.size(); ++i) {
        MachineIdentity identity;
        signatures.emplace_back("processorInfoAndFeatureBits", identity.getProcessorInfoAndFeatureBits());
    }
    // With no processor rows, the signature pairs form a row of their own; otherwise only the
    // first processor's row gets the first pair.
    if (rows.empty()) {
        if (!signatures.empty()) rows.push_back(signatures);
    } else if (!signatures.empty()) {
        rows.front().push_back(signatures.front());
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Disks

std::wstring HardDiskDrivesComponent::className() { return L""; }
std::vector<std::wstring> HardDiskDrivesComponent::fieldsToColumns(std::vector<std::string>) { return {}; }

std::vector<SystemInfoRow> HardDiskDrivesComponent::query(const std::vector<std::string>& fields)
{
    std::vector<std::string> diskFields;
    std::vector<std::string> mediaFields;
    for (const std::string& field : fields) {
        // Fields other than these three are dropped without raising.
        if (field == "model" || field == "serialNumber") diskFields.push_back(field);
        else if (field == "mediaType") mediaFields.push_back(field);
    }
    // A mediaType request adds a device column to both queries, so physical disks can be matched
    // to disk drives.
    if (!mediaFields.empty()) {
        diskFields.push_back("device");
        mediaFields.push_back("device");
    }
    std::vector<SystemInfoRow> rows = DiskDrivesComponent().query(diskFields);
    if (mediaFields.empty()) return rows;

    std::vector<SystemInfoRow> physical = PhysicalDiskDrivesComponent().query(mediaFields);
    for (SystemInfoRow& disk : physical) {
        const auto media = findPair(disk, "mediaType");
        if (media != disk.end()) {
            // MediaType 3 gives "HDD", 4 "SSD", 5 "SCM" and 0 "Unspecified"; any other number
            // gives "Unknown", and a text that is not a number ends the request through decimal.
            const int type = decimal(media->second);
            media->second = type == 0 ? "Unspecified" : type == 3 ? "HDD" : type == 4 ? "SSD" : type == 5 ? "SCM" : "Unknown";
        }
    }
    for (const SystemInfoRow& disk : physical) {
        const auto device = std::find_if(disk.begin(), disk.end(), [](const auto& pair) { return pair.first == "device"; });
        if (device == disk.end()) continue;
        // A physical device "0" is matched against the disk drive whose device value is exactly
        // "\\.\PHYSICALDRIVE0".
        const std::string key = "\\\\.\\PHYSICALDRIVE" + device->second;
        for (SystemInfoRow& row : rows) {
            const auto own = findPair(row, "device");
            if (own != row.end() && own->second == key) {
                // Only the first matching drive is extended, and the physical disk's own device
                // pair comes along; a drive with no match gets no mediaType.
                row.insert(row.end(), disk.begin(), disk.end());
                break;
            }
        }
    }
    // The device pairs were added only for matching, so all of them are removed, including any
    // device pair from the physical disk.
    for (SystemInfoRow& row : rows) removePairs(row, "device");
    return rows;
}

std::wstring DiskDrivesComponent::className() { return L"Win32_DiskDrive"; }

std::vector<std::wstring> DiskDrivesComponent::fieldsToColumns(std::vector<std::string> fields)
{
    static const ColumnTable table = {{"model", L"Model"}, {"serialNumber", L"SerialNumber"}, {"caption", L"Caption"},
                                      {"device", L"DeviceID"}};
    return columnsFromTable(fields, table, "Qeth::Base::DiskDrivesComponent::fieldsToColumns", 655);
}

std::vector<SystemInfoRow> DiskDrivesComponent::query(const std::vector<std::string>& fields)
{
    return querySystemInfo(fields, fieldsToColumns(fields), className(), cimv2);
}

std::wstring PhysicalDiskDrivesComponent::className() { return L"MSFT_PhysicalDisk"; }

std::vector<std::wstring> PhysicalDiskDrivesComponent::fieldsToColumns(std::vector<std::string> fields)
{
    static const ColumnTable table = {{"mediaType", L"MediaType"}, {"device", L"DeviceID"}};
    return columnsFromTable(fields, table, "Qeth::Base::PhysicalDiskDrivesComponent::fieldsToColumns", 696);
}

std::vector<SystemInfoRow> PhysicalDiskDrivesComponent::query(const std::vector<std::string>& fields)
{
    return querySystemInfo(fields, fieldsToColumns(fields), className(), L"ROOT\\microsoft\\windows\\storage");
}

// ---------------------------------------------------------------------------------------------
// Network interfaces

std::wstring NetworkInterfacesComponent::className() { return L"Win32_NetworkAdapter"; }

std::vector<std::wstring> NetworkInterfacesComponent::fieldsToColumns(std::vector<std::string> fields)
{
    static const ColumnTable table = {{"name", L"NetConnectionID"},    {"displayName", L"Name"},
                                      {"macAddress", L"MACAddress"},   {"adapterName", L"GUID"},
                                      {"manufacturer", L"Manufacturer"}, {"description", L"Description"},
                                      {"type", L"AdapterType"}};
    return columnsFromTable(fields, table, "Qeth::Base::NetworkInterfacesComponent::fieldsToColumns", 891);
}

std::vector<SystemInfoRow> NetworkInterfacesComponent::query(const std::vector<std::string>& fields)
{
    std::vector<std::wstring> columns = fieldsToColumns(fields);
    std::vector<std::string> allFields = fields;
    // PNPDeviceID is fetched in addition to the requested fields, only to filter the adapters.
    allFields.push_back("PNPDeviceID");
    columns.push_back(L"PNPDeviceID");
    std::vector<SystemInfoRow> rows = querySystemInfo(allFields, columns, className(), cimv2);
    // An adapter is dropped when its PNPDeviceID contains neither "PCI" nor "USB"; an empty value
    // is dropped too.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](SystemInfoRow& row) {
                                  const auto device = findPair(row, "PNPDeviceID");
                                  return device == row.end() || (device->second.find("PCI") == std::string::npos &&
                                                                 device->second.find("USB") == std::string::npos);
                              }),
               rows.end());
    for (SystemInfoRow& row : rows) removePairs(row, "PNPDeviceID");
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Installed programs

std::wstring InstalledProgramsComponent::className() { return L""; }
std::vector<std::wstring> InstalledProgramsComponent::fieldsToColumns(std::vector<std::string>) { return {}; }

std::vector<SystemInfoRow> InstalledProgramsComponent::query(const std::vector<std::string>& fields)
{
    // Install dates, which read extra registry data, are worked out only when installDate is among
    // the fields.
    const bool readDates = std::find(fields.begin(), fields.end(), "installDate") != fields.end();
    std::vector<SystemInfoRow> rows;
    for (const InstalledProgram& program : readUninstallEntries(readDates)) {
        // The pointers refer to the current program, which stays alive for the whole pass; a field
        // missing from this map is left out of the row without raising.
        const std::map<std::string, const std::string*> values = {
            {"displayName", &program.displayName},         {"version", &program.version},
            {"publisher", &program.publisher},             {"installationContext", &program.installationContext},
            {"installLocation", &program.installLocation}, {"displayIcon", &program.displayIcon},
            {"architecture", &program.architecture},       {"installDate", &program.installDate}};
        SystemInfoRow row;
        for (const std::string& field : fields) {
            const auto found = values.find(field);
            if (found != values.end()) row.emplace_back(field, *found->second);
        }
        // Each program yields a row, even one left empty because no field matched.
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Antivirus

std::wstring AntivirusComponent::className() { return L"AntivirusProduct"; }

std::vector<std::wstring> AntivirusComponent::fieldsToColumns(std::vector<std::string> fields)
{
    // enabled and updated both read productState, so asking for both puts that property in the
    // query twice.
    static const ColumnTable table = {{"name", L"displayName"}, {"enabled", L"productState"},
                                      {"updated", L"productState"}};
    return columnsFromTable(fields, table, "Qeth::Base::AntivirusComponent::fieldsToColumns", 1028);
}

std::vector<SystemInfoRow> AntivirusComponent::query(const std::vector<std::string>& fields)
{
    std::vector<SystemInfoRow> rows = querySystemInfo(fields, fieldsToColumns(fields), className(), L"ROOT\\SecurityCenter2");
    for (SystemInfoRow& row : rows) {
        for (auto& [field, value] : row) {
            if (value.empty()) continue;
            // Empty values are left as they are. For a productState of 266240 (0x41000), 0x1000 is
            // set, so enabled is "true", and the 0x11 bits are clear, so updated is "true".
            if (field == "enabled") value = (decimal(value) & 0x1000) != 0 ? "true" : "false";
            else if (field == "updated") value = (decimal(value) & 0x11) == 0 ? "true" : "false";
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Firewall

std::wstring FirewallComponent::className() { return L""; }
std::vector<std::wstring> FirewallComponent::fieldsToColumns(std::vector<std::string>) { return {}; }

std::vector<SystemInfoRow> FirewallComponent::query(const std::vector<std::string>& fields)
{
    SystemInfoRow row;
    const auto addField = [&row](const std::string& field) {
        // Any field other than enabled raises; one enabled pair is added for each request.
        if (field != "enabled") unknownField("Qeth::Base::FirewallComponent::query::<lambda_1>::operator ()", 1129);
        // health starts as POOR, so a failed call reports "false".
        WSC_SECURITY_PROVIDER_HEALTH health = WSC_SECURITY_PROVIDER_HEALTH_POOR;
        const bool good = SUCCEEDED(WscGetSecurityProviderHealth(WSC_SECURITY_PROVIDER_FIREWALL, &health)) &&
                          health == WSC_SECURITY_PROVIDER_HEALTH_GOOD;
        row.emplace_back("enabled", good ? "true" : "false");
    };
    std::for_each(fields.begin(), fields.end(), addField);
    // The answer is always one row, which is empty when no fields were asked for.
    return {row};
}

// ---------------------------------------------------------------------------------------------
// Webcams and computer

std::wstring PnPEntityUsbvideo::className() { return L"Win32_PnPEntity WHERE service='usbvideo'"; }

std::vector<std::wstring> PnPEntityUsbvideo::fieldsToColumns(std::vector<std::string> fields)
{
    // className carries the WHERE clause, so the query becomes "SELECT ... FROM Win32_PnPEntity
    // WHERE service='usbvideo'".
    static const ColumnTable table = {{"name", L"Name"}, {"manufacturer", L"Manufacturer"}, {"device", L"DeviceID"}};
    return columnsFromTable(fields, table, "Qeth::Base::PnPEntityUsbvideo::fieldsToColumns", 1206);
}

std::vector<SystemInfoRow> PnPEntityUsbvideo::query(const std::vector<std::string>& fields)
{
    return querySystemInfo(fields, fieldsToColumns(fields), className(), cimv2);
}

std::wstring ComputerSystemComponent::className() { return L"Win32_ComputerSystem"; }

std::vector<std::wstring> ComputerSystemComponent::fieldsToColumns(std::vector<std::string> fields)
{
    static const ColumnTable table = {{"manufacturer", L"Manufacturer"}, {"domain", L"Domain"}, {"model", L"Model"},
                                      {"name", L"Name"}};
    return columnsFromTable(fields, table, "Qeth::Base::ComputerSystemComponent::fieldsToColumns", 1246);
}

std::vector<SystemInfoRow> ComputerSystemComponent::query(const std::vector<std::string>& fields)
{
    return querySystemInfo(fields, fieldsToColumns(fields), className(), cimv2);
}

// ---------------------------------------------------------------------------------------------
// Factory

std::shared_ptr<SystemComponent> SystemComponentFactory::CreateComponent(const std::string& type)
{
    if (type == "operatingSystem") return std::make_shared<OperationSystemComponent>();
    if (type == "owner") return std::make_shared<OwnerComponent>();
    // The component name "device" answers from the base board.
    if (type == "device") return std::make_shared<BaseBoardComponent>();
    if (type == "cpu") return std::make_shared<CpuComponent>();
    if (type == "hardDiskDrives") return std::make_shared<HardDiskDrivesComponent>();
    if (type == "networkInterfaces") return std::make_shared<NetworkInterfacesComponent>();
    if (type == "installedPrograms") return std::make_shared<InstalledProgramsComponent>();
    if (type == "antivirus") return std::make_shared<AntivirusComponent>();
    if (type == "firewall") return std::make_shared<FirewallComponent>();
    if (type == "webcams") return std::make_shared<PnPEntityUsbvideo>();
    if (type == "computer") return std::make_shared<ComputerSystemComponent>();
    // raise never returns, so a name with no match ends here by throwing.
    raise(Messages::SYSTEMINFO_UNKNOWN_COMPONENT, -1, "Qeth::Base::SystemComponentFactory::CreateComponent", 1313);
}

}  // namespace Qeth::Base
