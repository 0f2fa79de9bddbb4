#pragma once
// A guard against deep recursion: templates may nest (and call themselves) without bound, so the
// parser, the escaper and the executor stop with an error while enough stack remains.

namespace porch::htmltemplate {

// True when less than a safety margin of the calling thread's stack remains.
bool StackIsLow();

}  // namespace porch::htmltemplate
