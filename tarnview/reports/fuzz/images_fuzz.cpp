// Messenger option images from arbitrary bytes: loading stops at the first
// bad field, and what loaded stores again as a well-formed image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/archive.h"
#include "reports/mailmessenger.h"
#include "reports/optionstore.h"
#include "reports/messenger.h"

namespace {

// The mail settings' image: loads what it can, and stores again byte-exact.
std::vector<plat::BYTE> StoreMail(reports::CMailMng& m) {
    return reports::StoreImage([&m](plat::CArchive& ar) { m.Serialize(ar); });
}

void LoadMail(reports::CMailMng& m, const plat::BYTE* data, size_t size) {
    reports::LoadImageBytes([&m](plat::CArchive& ar) { m.Serialize(ar); }, data, size);
}

} // namespace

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

    // Made once: each one looks up this host's name; reset per input.
    static reports::CMailMng& mail = *new reports::CMailMng;
    static reports::CMailMng& mailAgain = *new reports::CMailMng;
    for (reports::CMailMng* m : {&mail, &mailAgain}) {
        m->SetEnabled(0);
        m->SetServer("", "");
        m->SetRecipients({});
    }
    LoadMail(mail, data, size);
    std::vector<plat::BYTE> mailImage = StoreMail(mail);
    LoadMail(mailAgain, mailImage.data(), mailImage.size());
    if (StoreMail(mailAgain) != mailImage)
        std::abort();
    return 0;
}
