/*
 * Folds each line that Feed completes into the state of the reply in progress, and hands out one
 * code at its last line; overflow outlives replies, and only Reset clears it.
 */
#include "reply.h"

namespace postwell {

void CReplyReader::Reset() {
    m_line.clear();
    m_nReplyBytes = 0;
    m_nCode = 0;
    m_bMalformed = false;
    m_bOverflow = false;
}

bool CReplyReader::EndLine(int* code) {
    if (!m_line.empty() && m_line.back() == '\r')
        m_line.pop_back();
    const std::string& l = m_line;
    bool more = false;
    int lineCode = kMalformed;
    if (l.size() >= 3 && l[0] >= '0' && l[0] <= '9' && l[1] >= '0' && l[1] <= '9' && l[2] >= '0' &&
        l[2] <= '9' && (l.size() == 3 || l[3] == ' ' || l[3] == '-')) {
        lineCode = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
        more = l.size() > 3 && l[3] == '-';
    }
    // "250-a" then "251 b" gives kMalformed: the first line sets m_nCode to 250, the second
    // differs, and the flag holds until the reply ends.
    if (lineCode == kMalformed || (m_nCode && lineCode != m_nCode))
        m_bMalformed = true;
    if (!m_nCode && lineCode != kMalformed)
        m_nCode = lineCode;
    m_line.clear();
    // A malformed line cannot say that more follows: it ends the reply.
    if (more && lineCode != kMalformed)
        return false;
    *code = m_bMalformed ? kMalformed : m_nCode;
    m_nReplyBytes = 0;
    m_nCode = 0;
    m_bMalformed = false;
    return true;
}

} // namespace postwell
