// The inventory content of "get_system_info" and the signed result that carries it.
#include "extension/host/RequestHandler.h"

#include "base/MachineIdentity.h"
#include "base/SystemComponent_windows.h"
#include "base/UtilConversor.h"
#include "extension/inventory/HideKey.h"

#include <openssl/crypto.h>

namespace Qeth::Extension {

Json::Value RequestHandler::getSystemInfo() { return buildSignedResponse(buildSystemInfo()); }

Json::Value RequestHandler::buildSystemInfo()
{
    Json::Value content(Json::objectValue);
    if (systemInfoQueries.empty()) {
        Base::MachineIdentity identity;
        content["operationSystem"]["name"] = identity.osName;
        content["cpu"]["processorInfoAndFeatureBits"] = identity.getProcessorInfoAndFeatureBits();
        for (const std::string& serial : identity.getDiskSerialNumbers()) {
            Json::Value disk(Json::objectValue);
            disk["serialNumber"] = serial;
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
        if (!nonce.empty()) content["nonce"] = nonce;
        return content;
    }

    Json::Value informations(Json::arrayValue);
    for (const SystemInfoQuery& query : systemInfoQueries) {
        const auto component = Base::SystemComponentFactory::CreateComponent(query.type);
        Json::Value elements(Json::arrayValue);
        for (const Base::SystemInfoRow& row : component->query(query.values)) {
            Json::Value values(Json::arrayValue);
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

Json::Value RequestHandler::buildSignedResponse(const Json::Value& content)
{
    const std::string text = toCompactJson(content);
    Base::ByteBuffer key = responseSigningKey();
    // The key's text is wiped once the signature is made, or failed.
    struct Wipe {
        Base::ByteBuffer& key;
        ~Wipe()
        {
            if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
        }
    } wipe{key};
    const Base::ByteBuffer signature =
        signData(key, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    Json::Value response = buildBaseResponse("");
    response["content"] = content;
    response["securityToken"] = Base::UtilConversor::binToBase64(signature);
    return response;
}

}  // namespace Qeth::Extension
