// Seeds of shell_line_fuzz: what a child may write to the shell: replies to the waiting ids 1 to 3
// (results, errors, late and unknown ids), notifications, the child's own requests with "e" ids,
// and unusable lines (not JSON, not UTF-8, over the limit, a rest without its newline).
#include <string>

#include "tests/fixtures/fuzz_seeds.h"

int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](quillon::fixtures::SeedWriter& w) {
    const char* inputs[] = {
        R"({"jsonrpc":"2.0","id":1,"result":{"protocol":1,"proc":"engine","version":"1.0","features":["a",2]}})"
        "\n",
        R"({"jsonrpc":"2.0","id":2,"error":{"code":1001,"message":"m","data":{"kind":"not_implemented"}}})"
        "\r\n"
        R"({"jsonrpc":"2.0","id":3,"result":null})"
        "\n"
        R"({"jsonrpc":"2.0","id":99,"result":{}})"
        "\n",
        // Every waiting request answered: none is left for the close to drop.
        R"({"jsonrpc":"2.0","id":3,"result":[]})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"result":0})"
        "\n",
        R"({"jsonrpc":"2.0","method":"job.updated","params":{"session_id":"2024-06-11T10-15-00"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"capture.warning","params":null})"
        "\n",
        R"({"jsonrpc":"2.0","id":"e1","method":"keys.need","params":{"run_id":"r1"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":"e123456789012345678","method":"ui.ask_retry"})"
        "\n"
        R"({"jsonrpc":"2.0","id":"x1","method":"ui.ask_choice"})"
        "\n",
        "not json\n"
        "[1,2]\n"
        "\n"
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"caf\xc3\xa9\xff\"}\n"
        "{\"jsonrpc\":\"2.0\"",
    };
    for (const char* in : inputs) w.Add(in);
    std::string unusable;
    for (int i = 0; i < 21; ++i) unusable += "{}\n";
    w.Add(unusable);
    // One line over the target's limit of 1,024 bytes, then a reply that is still read.
    w.Add(R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(1024, 'x') + "\"}\n" +
          R"({"jsonrpc":"2.0","id":2,"result":{}})" + "\n");
  });
}
