// SharedBytes: immutable bytes shared by those who read them (a cache, the
// connections that write them to their clients), whatever keeps them: a
// string, or pages of their own (PageBuffer) for a large answer, which go
// back to the system as its last reader lets go, from whatever thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/page_buffer.h"

namespace tq {

using SharedBytes = std::shared_ptr<const std::string_view>;

// The bytes kept as they are: no copy. A string keeps no more than an
// eighth of spare room, though: one grown by doubling can hold up to its
// size again, which an answer held for a slow client would hold as long
// as the answer itself, and giving back less would cost a copy of it all.
SharedBytes shareBytes(std::string bytes);
SharedBytes shareBytes(PageBuffer pages);
SharedBytes shareBytes(std::shared_ptr<const std::string> bytes);

}  // namespace tq
