// Messenger option images from arbitrary bytes: loading stops at the first
// bad field, and what loaded stores again as a well-formed image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "reports/messenger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::recursive_mutex lock;
    reports::CEventMessenger m;
    m.Create(&lock, reports::CEventMessenger::KindMail, "/t");
    m.LoadImage(data, size);
    std::vector<plat::BYTE> image = m.SaveImage();
    reports::CEventMessenger again;
    again.Create(&lock, reports::CEventMessenger::KindWeb, "/w");
    again.LoadImage(image.data(), image.size());
    if (again.SaveImage() != image)
        std::abort();
    return 0;
}
