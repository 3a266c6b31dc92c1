#include "maps/workspace.h"

int CLoadProgress::Step(plat::ULONGLONG position) {
    if (m_total == 0)
        return -1;
    if (position > m_total)
        position = m_total;
    const int percent = static_cast<int>(position * 100 / m_total);
    if (percent - m_last <= 1)
        return -1;
    m_last = percent;
    return percent;
}

std::vector<plat::WORD> WindowsToOpen(const std::vector<plat::WORD>& storedOrder,
                                      plat::WORD rootKey) {
    std::vector<plat::WORD> keys;
    for (auto it = storedOrder.rbegin(); it != storedOrder.rend(); ++it)
        keys.push_back(*it == 0 ? rootKey : *it);
    return keys;
}
