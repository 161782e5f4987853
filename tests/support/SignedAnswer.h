// An answer of the built host kept with its exact text, and the check of a signed result's
// "securityToken" against the build's public key.
#pragma once

#include "tests/support/HostRunner.h"
#include "tests/support/TestPki.h"

#include <json/json.h>

#include <string>
#include <vector>

namespace Qeth::Test {

struct Answer {
    std::string text;  // the answer's JSON text exactly as the host wrote it
    Json::Value value;
    int exitCode = -1;
};

// Runs one request; the test fails when the output is not one whole frame of JSON.
Answer ask(const HostRunner& host, const std::string& request, const std::vector<std::string>& environment = {});

// The "securityToken" checked with the public key (PEM file) over the text of "content" exactly as
// it stands in the answer.
void expectVerifiedToken(const Answer& answer, const std::string& publicKeyFile);

}  // namespace Qeth::Test
