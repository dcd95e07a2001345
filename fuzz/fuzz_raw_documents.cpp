// Document, archive, mail and database analysers over arbitrary bytes.
#include "fuzz_raw_common.h"
#include "raw/analysers/document_analysers.h"

using namespace brv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const brv::fuzz::AnalyserSet analysers = [] {
        brv::fuzz::AnalyserSet v;
        v.push_back(std::make_unique<FileOLEAnalyser>());
        v.push_back(std::make_unique<FileLowDocAnalyser>());
        v.push_back(std::make_unique<FileONEAnalyser>());
        v.push_back(std::make_unique<FilePDFAnalyser>());
        v.push_back(std::make_unique<FileRTFAnalyser>());
        v.push_back(std::make_unique<FileHTMAnalyser>());
        v.push_back(std::make_unique<FileUnicodeHTMAnalyser>());
        v.push_back(std::make_unique<FileCHMAnalyser>());
        v.push_back(std::make_unique<FileZIPAnalyser>());
        v.push_back(std::make_unique<FileRARAnalyser>());
        v.push_back(std::make_unique<FileCABAnalyser>());
        v.push_back(std::make_unique<FileGZAnalyser>());
        v.push_back(std::make_unique<FileTARAnalyser>());
        v.push_back(std::make_unique<FileDBXAnalyser>());
        v.push_back(std::make_unique<FilePSTAnalyser>());
        v.push_back(std::make_unique<FileMDBAnalyser>());
        return v;
    }();
    brv::fuzz::runAnalysers(analysers, data, size);
    return 0;
}
