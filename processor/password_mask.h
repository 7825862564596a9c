// Keeps passwords out of messages: libcurl quotes URLs in its errors (a
// malformed proxy URL whole, credentials included).
#ifndef LINEFUNNEL_PROCESSOR_PASSWORD_MASK_H_
#define LINEFUNNEL_PROCESSOR_PASSWORD_MASK_H_

#include <string>
#include <string_view>

namespace processor {

// `text` with the password of every URL's user information replaced by
// "xxxxx", as URL libraries print URLs: "http://user:secret@host" becomes
// "http://user:xxxxx@host". A user information is what stands before the last
// '@' of an authority: the text after "//", or a word without a scheme
// ("user:secret@host"), up to a '/', '?', '#', space, '"', '<' or '>';
// its password is all after its first ':'. Control characters, which no URL
// holds, are taken as typed into one: they end no word, though a word may
// start after them. An authority that ends without an '@' and is no
// host[:port] ("user:pa" of "user:pa/ss@host") holds a password with such
// characters unencoded: its user information then runs to the last '@' of the
// word, or of the whole text after "//" or after a single quote (how libcurl
// quotes a proxy it cannot parse). A user name alone is kept.
std::string MaskPasswords(std::string_view text);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_PASSWORD_MASK_H_
