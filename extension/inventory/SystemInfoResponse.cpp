// The inventory content of "get_system_info", answered as a signed result.
#include "extension/host/RequestHandler.h"

#include "base/MachineIdentity.h"
#include "base/SystemComponent_windows.h"
#include "base/UtilConversor.h"

namespace Qeth::Extension {

// The content is signed as a whole: buildSignedResponse signs its compact JSON text and returns it
// beside that signature.
Json::Value RequestHandler::getSystemInfo() { return buildSignedResponse(buildSystemInfo()); }

Json::Value RequestHandler::buildSystemInfo()
{
    Json::Value content(Json::objectValue);
    // With no queries, a fixed identity is answered; any query replaces it entirely, and the nonce
    // then goes unsent.
    if (systemInfoQueries.empty()) {
        Base::MachineIdentity identity;
        content["operationSystem"]["name"] = identity.osName;
        content["cpu"]["processorInfoAndFeatureBits"] = identity.getProcessorInfoAndFeatureBits();
        for (const std::string& serial : identity.getDiskSerialNumbers()) {
            Json::Value disk(Json::objectValue);
            disk["serialNumber"] = serial;
            // Appending turns the missing member into an array, so a machine with no disk serials
            // gets no "hardDiskDrives" key at all.
            content["hardDiskDrives"].append(disk);
        }
        for (const Base::NetworkInterfaceInfo& networkInterface : identity.getNetworkInterfaces()) {
            Json::Value entry(Json::objectValue);
            entry["name"] = networkInterface.name;
            entry["displayName"] = networkInterface.displayName;
            entry["adapterName"] = networkInterface.adapterName;
            entry["macAddress"] = networkInterface.macAddress;
            content["networkInterfaces"].append(entry);
        }
        // An empty nonce leaves the key out rather than sending an empty string.
        if (!nonce.empty()) content["nonce"] = nonce;
        return content;
    }

    // One information per query, in query order; for example, a query of one row with two fields
    // gives one element whose "values" holds two {type, value} pairs.
    Json::Value informations(Json::arrayValue);
    for (const SystemInfoQuery& query : systemInfoQueries) {
        const auto component = Base::SystemComponentFactory::CreateComponent(query.type);
        Json::Value elements(Json::arrayValue);
        for (const Base::SystemInfoRow& row : component->query(query.values)) {
            Json::Value values(Json::arrayValue);
            // Pairs follow the row's own iteration order.
            for (const auto& [field, value] : row) {
                Json::Value pair(Json::objectValue);
                pair["type"] = field;
                pair["value"] = value;
                values.append(pair);
            }
            Json::Value element(Json::objectValue);
            element["values"] = values;
            elements.append(element);
        }
        Json::Value information(Json::objectValue);
        information["type"] = query.type;
        information["elements"] = elements;
        informations.append(information);
    }
    content["informations"] = informations;
    return content;
}

}  // namespace Qeth::Extension
