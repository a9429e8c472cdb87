// Seeds of worker_wire_fuzz: requests as the parent writes them and the lines a child sends, each
// also cut short, so that a short run already reaches the strict decoders' checks.
#include <string>

#include "tests/fixtures/fuzz_seeds.h"

int main(int argc, char** argv) {
  // Each document below becomes three seeds.
  return quillon::fixtures::SeedsMain(argc, argv, [](quillon::fixtures::SeedWriter& w) {
    // The first two documents are requests and the rest are child lines: two progress lines, two
    // successful results (one with an empty warnings list that decodeLine accepts) and two
    // failures with snake_case kinds.
    const std::string docs[] = {
        R"({"v":1,"session_dir":"/home/u/Quillon Recordings/2026-03-05T14-03-22","options":{"language":"fr","diarize_system":true,"num_speakers":2},"attempt":1,"max_attempts":3,"dirs":{"data":"/home/u/.quillon","models":"/home/u/.quillon/models"},"settings":{"DiarizeSystem":true,"WordTimestamps":true,"NormalizeAudio":true,"TargetSpeechDB":-20,"Language":"auto","Engine":"whisper","PreferredLanguage":"it"}})",
        R"({"v":1,"session_dir":"/s","options":{},"attempt":3,"max_attempts":3,"out_dir":"/o","dirs":{"data":"/d","models":"/m"},"settings":{"DiarizeSystem":false,"WordTimestamps":false,"NormalizeAudio":false,"TargetSpeechDB":-23.5,"Language":"en","Engine":"parakeet","PreferredLanguage":""}})",
        R"({"t":"progress","phase":"transcribing","fraction":0.25,"detail":"Microphone: 3 of 12 windows"})",
        R"({"t":"progress","phase":"separating","indeterminate":true})",
        R"({"t":"result","ok":true,"warnings":["The system track is silent."]})",
        R"({"t":"result","ok":true,"warnings":[]})",
        R"({"t":"result","kind":"no_audio","message":"Both tracks are empty."})",
        R"({"t":"result","kind":"transcript_save_error","message":"disk full"})",
    };
    for (const std::string& d : docs) {
      w.Add(d);
      // The same document with a line's trailing newline.
      w.Add(d + "\n");
      // Cut at half its length with integer division, so the JSON ends in the middle and only
      // reaches the decoders' error paths.
      w.Add(d.substr(0, d.size() / 2));
    }
  });
}
