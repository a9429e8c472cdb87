// Seeds of json_fuzz: the documents the system reads and writes (state files, settings, protocol
// lines, transcripts), every escape and number form, repaired and refused text, and nesting.
#include <string>

#include "tests/fixtures/fuzz_seeds.h"

// main returns whatever SeedsMain returns; the lambda only registers seed documents through the
// SeedWriter it is handed.
int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](quillon::fixtures::SeedWriter& w) {
    // Accepted and refused documents are mixed so the fuzz target starts with inputs for both its
    // success path and its refusal path; the last three are refused (trailing comma, missing
    // comma, unterminated string).
    const char* docs[] = {
        R"({
  "schema_version": 1,
  "state": "pending",
  "progress": {"phase": "queued", "fraction": 0, "detail": "Waiting for the transcription worker", "indeterminate": false},
  "attempts": 0,
  "max_attempts": 3,
  "last_error": null,
  "options": {"language": "fr", "diarize_system": true, "num_speakers": 2}
})",
        R"({"config_version":1,"recordings_dir":"~/Quillon Recordings","transcription":{"language":"auto","target_speech_dbfs":-20.5,"engine":"whisper"},"ui":{"consent_language":null},"on_stop":"x"})",
        R"({"jsonrpc":"2.0","id":7,"method":"hello","params":{"protocol":1,"app_version":"1.0.0","dirs":{"data":"/d","logs":"/l"},"dev":false}})",
        R"({"jsonrpc":"2.0","id":"s-1","error":{"code":-32602,"message":"The parameters are not valid.","data":{"kind":"invalid_params"}}})",
        R"({"segments":[{"start":0.0,"end":1.25,"speaker":"REMOTE_01","text":"r\u00e9sum\u00e9 <draft> & \"notes\"","words":[{"word":"ok","start":0,"end":0.5,"probability":0.875}]}],"warnings":[]})",
        R"(["\b\f\n\r\t\/\\\"", "\u0000\u001f\u2028\u2029", "\ud83d\ude00", "\ud800", "\udc00x", "\uD834\uDD1E"])",
        "[0, -0, 1, -1, 0.5, 1e308, 1e-400, 1E+2, -1.5e-7, 12345678901234567890, 9007199254740993]",
        "\"caf\xc3\xa9 \xff\xfe \xed\xa0\x80 \xe2\x82\"",
        "  true  ",
        "null",
        R"({"a":{"A":1,"a":2},"":{},"k\u0130":[[],{}]})",
        R"({"a":1,})",
        R"([1 2])",
        "{\"unterminated\": \"x",
    };
    for (const char* d : docs) w.Add(d);
    // Opens 200 alternating levels: even i adds an array bracket and odd i opens an object with
    // key k, so the text starts [{"k":[ and so on.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += i % 2 ? "{\"k\":" : "[";
    deep += "0";
    // Closes in reverse order of i so each closer matches its opener; i=199 is odd and closes the
    // last object first. A depth of 200 stays far below the 10000-level nesting limit checked in
    // the tests.
    for (int i = 199; i >= 0; --i) deep += i % 2 ? "}" : "]";
    w.Add(deep);
  });
}
