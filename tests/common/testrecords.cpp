/*
 * Builds a transaction record by inserting the given pairs with their keys read as UTF-8.
 */
#include "testrecords.h"

namespace nuvtest {

nuv::TransactionRecord record(std::initializer_list<std::pair<const char *, QString>> entries)
{
    nuv::TransactionRecord r;
    for (const auto &e : entries)
        r.insert(QString::fromUtf8(e.first), e.second);
    return r;
}

} // namespace nuvtest
