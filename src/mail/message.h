// Reading an RFC 5322 message held in memory: the header block (folded lines unfolded, names in
// canonical MIME form, every value of a repeated name kept in order) and the body after the
// blank line. Lines may end with LF or CRLF. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vq::mail {

// Header name -> its values in the order they appear.
using Header = std::map<std::string, std::vector<std::string>>;

struct Message {
    mail::Header Header;
    // Everything after the blank line that ends the header block, byte for byte; a view into
    // the text given to ReadMessage, which must outlive it.
    std::string_view Body;
};

// Parses the header block and finds the body. A message that ends inside its header block is
// accepted when at least one header was read (its body is then empty); input without any
// header line before its end fails with core::ErrEOF. Malformed blocks fail with
// "malformed MIME header initial line: <line>" (the first line is a continuation),
// "malformed MIME header: missing colon: <quoted line>" or "malformed MIME header line: <line>"
// (a name with a byte that no header name may hold, or a value with a control character).
core::Result<Message> ReadMessage(std::string_view message);

// Each hyphen-separated word with its first letter upper case and the rest lower case
// ("content-TYPE" -> "Content-Type"). A name holding a space or any other byte that is not
// allowed in a header name is returned unchanged.
std::string CanonicalMIMEHeaderKey(std::string_view key);

}  // namespace vq::mail
