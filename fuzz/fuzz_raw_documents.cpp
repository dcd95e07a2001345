// Document, archive, mail and database analysers over arbitrary device images.
#include "fuzz_raw_common.h"
#include "raw/raw_type_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace brv;
    // DOC first, so that the older Word analyser is made as well.
    static const std::vector<int32_t> kTypes = {
        RawDOC, RawCHM, RawHTM, RawMPP, RawONE, RawPDF, RawPPT, RawPUB, RawRTF, RawVSD, RawXLS,
        RawCAB, RawGZ,  RawRAR, RawTAR, RawZIP, RawDBX, RawPST, RawADP, RawMDB, RawMAX, RawAI};
    brv::fuzz::runAnalysers(data, size, kTypes);
    return 0;
}
