// Best-effort input: only messages newer than the last accepted one pass.
#pragma once

#include "seq_num.hpp"

namespace uxr
{

class InputBestEffortStream
{
public:
    void reset() { last_ = kSeqInitial; }
    bool accept(SeqNum seq)
    {
        if (!seq_less(last_, seq))
        {
            return false;
        }
        last_ = seq;
        return true;
    }
    SeqNum last() const { return last_; }

private:
    SeqNum last_ = kSeqInitial;
};

} // namespace uxr
