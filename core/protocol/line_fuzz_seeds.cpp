// Seeds of protocol_line_fuzz: the lines a shell sends and the answers it could echo back, several
// to an input, with carriage returns, blank lines, lines over the limit and bytes that are not
// UTF-8, so that every branch of the classification is reached from the start.
#include <string>

#include "tests/fixtures/fuzz_seeds.h"

int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](quillon::fixtures::SeedWriter& w) {
    const char* inputs[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"protocol":1,"app_version":"1.0","dirs":{"data":"/a"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
        "\n",
        R"({"jsonrpc":"2.0","method":"job.updated","params":{"session_id":"2024-06-11T10-15-00"}})"
        "\r\n\r\n"
        R"({"jsonrpc":"2.0","id":3,"method":"shutdown","params":null})",
        R"({"jsonrpc":"2.0","id":"7","result":{"ok":true}})"
        "\n"
        R"({"jsonrpc":"2.0","id":8,"error":{"code":5003,"message":"m","data":{"kind":"disk_full","n":[1]}}})"
        "\n",
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x","data":{"kind":"parse_error"}}})",
        R"({"jsonrpc":"1.0","id":1.5,"method":"x"})"
        "\n"
        R"({"JSONRPC":"2.0","ID":4,"Method":"config.get","id":{}})"
        "\n",
        "[1,2]\n\"x\"\n{\n}\n   \n{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":7}\n",
        "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"caf\xc3\xa9\xff\"}\n",
    };
    for (const char* in : inputs) w.Add(in);
    w.Add(R"({"jsonrpc":"2.0","id":6,"method":"config.set","params":{"transcription":{"language":")" +
          std::string(300, 'x') + "\"}}}\n" + R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  });
}
