// The error texts and the IPX address texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "portlink2/sock.h"

// Checks the text conversions of the socket library: error codes to messages, and IPX addresses
// between text and bytes. Each test feeds fixed inputs to the functions and compares both the
// result and the success flag, so the tables here pin the exact wording and the accepted
// spellings. The edge cases cover short buffers, an unknown code and malformed addresses. No
// socket is opened, and the two tests share no state.
TEST(ErrorText, EveryCodeOfTheTableHasItsText) {
    struct Case {
        unsigned long code;
        const char* text;
    };
    const Case table[] = {
        {10000, "No Error"},
        {10004, "Interrupted system call"},
        {10009, "Bad file number"},
        {10013, "Permission denied"},
        {10014, "Bad address"},
        {10022, "Invalid argument"},
        {10024, "Too many open files"},
        {10035, "Operation would block"},
        {10036, "Operation now in progress"},
        {10037, "Operation already in progress"},
        {10038, "Socket operation on non-socket"},
        {10039, "Destination address required"},
        {10040, "Message too long"},
        {10041, "Protocol wrong type for socket"},
        {10042, "Bad protocol option"},
        {10043, "Protocol not supported"},
        {10044, "Socket type not supported"},
        {10045, "Operation not supported on socket"},
        {10046, "Protocol family not supported"},
        {10047, "Address family not supported by protocol family"},
        {10048, "Address already in use"},
        {10049, "Can't assign requested address"},
        {10050, "Network is down"},
        {10051, "Network is unreachable"},
        {10052, "Net dropped connection or reset"},
        {10053, "Software caused connection abort"},
        {10054, "Connection reset by peer"},
        {10055, "No buffer space available"},
        {10056, "Socket is already connected"},
        {10057, "Socket is not connected"},
        {10058, "Can't send after socket shutdown"},
        {10059, "Too many references, can't splice"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10062, "Too many levels of symbolic links"},
        {10063, "File name too long"},
        {10064, "Host is down"},
        {10065, "No Route to Host"},
        {10066, "Directory not empty"},
        {10067, "Too many processes"},
        {10068, "Too many users"},
        {10069, "Disc Quota Exceeded"},
        {10070, "Stale NFS file handle"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network SubSystem is unavailable"},
        {10092, "WINSOCK DLL Version out of range"},
        {10093, "Successful WSASTARTUP not yet performed"},
        {11001, "Host not found"},
        {11002, "Non-Authoritative Host not found"},
        {11003, "Non-Recoverable errors: FORMERR, REFUSED, NOTIMP"},
        {11004, "Valid name, no data record of requested type"},
    };
    ASSERT_EQ(std::size(table), 51u);
    for (const Case& c : table) {
        char buf[128];
        // A failed lookup ends the test here, because buf would then hold nothing worth comparing.
        // A wrong text only gets reported, and the loop goes on to the next code.
        ASSERT_TRUE(CSock::GetErrorStr(buf, sizeof buf, c.code)) << c.code;
        EXPECT_STREQ(buf, c.text) << c.code;
    }
    // Eight bytes hold seven characters and the terminator, so "Connection refused" is cut to
    // "Connect" and the call still succeeds.
    char buf[8];
    EXPECT_TRUE(CSock::GetErrorStr(buf, sizeof buf, 10061));
    EXPECT_STREQ(buf, "Connect") << "cut to the buffer, terminated";
    // 10001 is not in the table above, and an unlisted code must fail rather than yield some
    // general text.
    EXPECT_FALSE(CSock::GetErrorStr(buf, sizeof buf, 10001));
    // With size 0 not even the terminator fits, so a known code fails too, unlike the cut text
    // above.
    EXPECT_FALSE(CSock::GetErrorStr(buf, 0, 10061));
}

TEST(IpxText, ParsesEverySeparatorAndRefusesOtherShapes) {
    const unsigned char net[4] = {0x00, 0x01, 0xab, 0xCD};
    const unsigned char node[6] = {0x00, 0x60, 0x8c, 0x12, 0x34, 0xff};
    for (const char* text :
         {"0001abcd:00608c1234ff", "0001abcd-00608c1234ff", "0001ABCD.00608C1234FF"}) {
        unsigned char n[4] = {}, h[6] = {};
        ASSERT_TRUE(ipx_addr(text, n, h)) << text;
        EXPECT_EQ(std::memcmp(n, net, 4), 0) << text;
        EXPECT_EQ(std::memcmp(h, node, 6), 0) << text;
    }
    // In order: a node one digit short, one digit too long, a wrong separator, a non-hex digit, an
    // empty text, and a space in place of a digit at the right total length.
    for (const char* bad :
         {"0001abcd:00608c1234f", "0001abcd:00608c1234ff0", "0001abcd/00608c1234ff",
          "0001abcg:00608c1234ff", "", "0001abcd:00608c12 4ff"}) {
        // The filler 9 differs from the 0 that the leading "00" would store, so a write made
        // before the text is refused shows up.
        unsigned char n[4] = {9, 9, 9, 9}, h[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_FALSE(ipx_addr(bad, n, h)) << bad;
        EXPECT_EQ(n[0], 9) << "outputs untouched";
    }

    // 8 network digits, a separator, 12 node digits and the terminator make 22 bytes; 21 would
    // hold the characters but not the terminator.
    char out[22];
    EXPECT_FALSE(ipx_ntoa(net, node, out, 21));
    ASSERT_TRUE(ipx_ntoa(net, node, out, sizeof out));
    EXPECT_STREQ(out, "0001abcd:00608c1234ff");
}
