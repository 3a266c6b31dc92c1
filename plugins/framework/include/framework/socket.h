#pragma once
// Socket settings shared by the echo plug-ins.
#include "platform/winsock.h"

// Gives a socket that every device of a plug-in shares room for the replies
// of one tick's burst of polls: with the default buffer, a thousand devices
// polled together lose about half their replies and flap to "not responding".
// Best effort: the kernel may keep a smaller buffer.
void BrxWidenReceiveBuffer(plat::SOCKET socket);
