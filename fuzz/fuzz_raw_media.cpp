// Multimedia and RIFF analysers over arbitrary device images.
#include "fuzz_raw_common.h"
#include "raw/raw_type_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace brv;
    static const std::vector<int32_t> kTypes = {Raw3GP, RawASF, RawAU,  RawAVI, RawMID, RawMOV,
                                                RawMP3, RawMP4, RawSWF, RawWAV, RawCDR, RawCMX};
    brv::fuzz::runAnalysers(data, size, kTypes);
    return 0;
}
