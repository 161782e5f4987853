// Sends one request to the host as a browser does and prints the answer.
//
//   qeth-client [--host PATH] [--origin ORIGIN] REQUEST_JSON
//
// The request is framed and written to the host's standard input; the host is started with the
// origin as its first argument. The framed answer is printed as indented JSON, followed by the
// host's exit code. The client's own exit code is the host's.
#include "tools/client/HostProcess.h"

#include <json/json.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#ifndef QETH_DEFAULT_HOST
#define QETH_DEFAULT_HOST "qeth-native-host"
#endif
// The origin of the build's allowed Chrome extension.
#ifndef QETH_DEFAULT_ORIGIN
#define QETH_DEFAULT_ORIGIN "chrome-extension://undefined/"
#endif

namespace {
int usage()
{
    std::cerr << "usage: qeth-client [--host PATH] [--origin ORIGIN] REQUEST_JSON\n"
              << "example: qeth-client '{\"action\":\"is_installed_test\",\"tabid\":1}'\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv)
{
    std::string host = QETH_DEFAULT_HOST;
    std::string origin = QETH_DEFAULT_ORIGIN;
    std::string request;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--host" && i + 1 < argc) host = argv[++i];
        else if (argument == "--origin" && i + 1 < argc) origin = argv[++i];
        else if (request.empty() && argument.rfind("--", 0) != 0) request = argument;
        else return usage();
    }
    if (request.empty()) return usage();

    Qeth::Tools::HostRun run;
    try {
        run = Qeth::Tools::runHost(host, {origin}, Qeth::Tools::frame(request));
    } catch (const std::exception& error) {
        std::cerr << "qeth-client: " << error.what() << "\n";
        return 2;
    }

    std::string answer;
    if (run.output.empty()) {
        std::cout << "(no answer)\n";
    } else if (!Qeth::Tools::unframe(run.output, answer)) {
        std::cout << "(not one whole frame: " << run.output.size() << " bytes)\n";
    } else {
        Json::Value value;
        std::string errors;
        Json::CharReaderBuilder reader;
        std::istringstream in(answer);
        if (Json::parseFromStream(reader, in, &value, &errors)) {
            Json::StreamWriterBuilder writer;
            writer["indentation"] = "  ";
            writer["emitUTF8"] = true;
            std::cout << Json::writeString(writer, value) << "\n";
        } else {
            std::cout << answer << "\n";
        }
    }
    std::cout << "exit code: " << run.exitCode << "\n";
    return run.exitCode < 0 ? 2 : run.exitCode;
}
