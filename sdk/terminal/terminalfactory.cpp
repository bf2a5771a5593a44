/*
 * Creates the TerminalImpl behind the interface and leaves its deletion to its thread's event
 * loop.
 */
#include "factories.h"
#include "terminalimpl.h"

namespace nuv {

TerminalInterface *createTerminalObject()
{
    return new TerminalImpl(nullptr);
}

void destroyTerminalObject(TerminalInterface *terminal)
{
    if (terminal)
        terminal->deleteLater();
}

} // namespace nuv
