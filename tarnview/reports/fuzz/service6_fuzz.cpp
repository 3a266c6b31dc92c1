// Service 6 replies of any shape: the bytes build the reply's nodes (ids,
// value types, texts, nesting), which the report manager takes over. No
// crash or leak, and the options it then holds travel unchanged: taking
// over its own nodes changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/router.h"
#include "platform/archive.h"
#include "reports/clientscheduler.h"
#include "reports/optionstore.h"
#include "treeval/property.h"

namespace {

// Turns the input into one reply message and checks that the options taken from it survive a round
// trip. The first byte picks the message type, and the rest is spent on nodes. Once a scheduler
// with a mail and a web messenger has handled the reply, four option images are saved, messages
// built from the options now held go through the same handler, and a changed image aborts the run.
// One client serves the whole process, and nothing here resets it between inputs.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    // Past the end this gives 0, so a node cut short by the input is still completed.
    uint8_t Byte() { return p < end ? *p++ : 0; }
    bool More() const { return p < end; }
};

// One node: id, value kind, value, then up to 5 children, at most 4 deep.
void Build(Reader& in, CProperty* parent, int depth) {
    CProperty* node = nullptr;
    // The id byte is spent even when the node is refused, so the callers' loops always move on and
    // end.
    if (parent->AddProperty(node, 2, plat::DWORD(in.Byte() % 8)) == PROP_NO_INDEX || !node)
        return;
    node->SetAutoDelete(1);
    switch (in.Byte() % 4) {
    case 0:
        node->SetValue(PROP_SYNTAX_INT, int(int8_t(in.Byte())));
        break;
    case 1:
        // One byte fills all four: 0x80 becomes 0x80808080, beyond the range of a signed int.
        node->SetValue(PROP_SYNTAX_UINT32, plat::DWORD(in.Byte()) * 0x01010101u);
        break;
    case 2: {
        std::string text(in.Byte() % 16, '\0');
        // The set low bit keeps zero bytes out, so c_str() passes on the full length of 0 to 15.
        for (char& c : text)
            c = char(in.Byte() | 1);
        node->SetValue(PROP_SYNTAX_OCTETS, text.c_str());
        break;
    }
    default:
        break;
    }
    const int children = depth < 4 ? in.Byte() % 6 : 0;
    for (int i = 0; i < children && in.More(); ++i)
        Build(in, node, depth + 1);
}

std::vector<plat::BYTE> MailImage(reports::CMailMng& m) {
    return reports::StoreImage([&m](plat::CArchive& ar) { m.Serialize(ar); });
}

std::vector<plat::BYTE> WebImage(reports::CWWWMng& m) {
    return reports::StoreImage([&m](plat::CArchive& ar) { m.Serialize(ar); });
}

struct Client {
    Client() {
        mail.Create(&scheduler.Core().Lock(), "/t");
        web.Create(&scheduler.Core().Lock(), "/w");
        scheduler.SetMessengers(&mail, &web);
    }
    ~Client() { scheduler.Destroy(); }
    // Declared first, so it is destroyed after the messengers, which were given a pointer to its
    // lock.
    reports::CClientReportScheduler scheduler;
    reports::CMailMessenger mail;
    reports::CWWWMessenger web;
};

CProperty* Own(plat::WORD type, Client& c) {
    CProperty* m = CreateEngineMessage(type, ServiceReports);
    if (type == reports::kMsgMailOptions)
        c.mail.Mail().AddOptionNodes(m, -1);
    else if (type == reports::kMsgWebOptions)
        c.web.Web().AddOptionNodes(m, -1);
    else
        (type == reports::kMsgMailReportOptions ? static_cast<reports::CEventMessenger&>(c.mail)
                                                : c.web)
            .AddOptionNodes(m);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made once: a mail part looks up this host's name.
    static Client& client = *new Client;
    // Own() has no branch for 26 and would build web report options for it, so the second pass
    // skips it.
    static const plat::WORD kTypes[] = {reports::kMsgMailOptions, reports::kMsgMailReportOptions,
                                        reports::kMsgWebOptions, reports::kMsgWebReportOptions, 26};
    Reader in{data, data + size};
    const plat::WORD type = kTypes[in.Byte() % 5];
    CProperty* reply = CreateEngineMessage(type, ServiceReports);
    while (in.More())
        Build(in, reply, 0);
    client.scheduler.OnMessage(0, nullptr, reply);

    // Saved after the reply, which may itself change options; only the second pass must leave them
    // alone.
    const std::vector<plat::BYTE> report[2] = {client.mail.SaveImage(), client.web.SaveImage()};
    const std::vector<plat::BYTE> mail = MailImage(client.mail.Mail());
    const std::vector<plat::BYTE> web = WebImage(client.web.Web());
    for (plat::WORD t : kTypes)
        if (t != 26)
            client.scheduler.OnMessage(0, nullptr, Own(t, client));
    if (client.mail.SaveImage() != report[0] || client.web.SaveImage() != report[1] ||
        MailImage(client.mail.Mail()) != mail || WebImage(client.web.Web()) != web)
        std::abort();
    return 0;
}
