// Multimedia and RIFF analysers over arbitrary bytes.
#include "fuzz_raw_common.h"
#include "raw/analysers/media_analysers.h"

using namespace brv;

// Runs nine media analysers, named class by class, through the shared driver. Unlike the family
// targets, a new media analyser is fuzzed here only once it is added to this list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once per process and reused for every input; runAnalysers sets the size limit on each
    // analyser on every run.
    static const brv::fuzz::AnalyserSet analysers = [] {
        brv::fuzz::AnalyserSet v;
        v.push_back(std::make_unique<FileMP3Analyser>());
        v.push_back(std::make_unique<FileMP4Analyser>());
        v.push_back(std::make_unique<File3GPAnalyser>());
        v.push_back(std::make_unique<FileMOVAnalyser>());
        v.push_back(std::make_unique<FileASFAnalyser>());
        v.push_back(std::make_unique<FileMIDAnalyser>());
        v.push_back(std::make_unique<FileAUAnalyser>());
        v.push_back(std::make_unique<FileSWFAnalyser>());
        v.push_back(std::make_unique<FileRIFFAnalyser>());
        return v;
    }();
    brv::fuzz::runAnalysers(analysers, data, size);
    return 0;
}
