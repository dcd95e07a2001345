// Document, archive, mail and database analysers over arbitrary bytes.
#include "fuzz_raw_common.h"

using namespace brv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const brv::fuzz::AnalyserSet analysers = brv::fuzz::analysersOf(
        {RawTypeGroup::Documents, RawTypeGroup::Archives, RawTypeGroup::Email, RawTypeGroup::Databases});
    brv::fuzz::runAnalysers(analysers, data, size);
    return 0;
}
