"""Markdown inputs that make naive converters slow (quadratic rescans, deep recursion): each
generator returns exactly `size` bytes of one shape, built from repeated blocks."""


def _fill(block, size, sep=""):
    """`block` (plus `sep`) repeated and cut to `size` bytes; the cut never splits a UTF-8
    character because every block here is ASCII."""
    unit = block + sep
    out = unit * (size // len(unit) + 1)
    return out[:size]


def nested_brackets(size):
    # Tens of thousands of nested link brackets per paragraph, half of them closed as links.
    n = 30000
    return _fill("[" * n + "x" + "](/a)" * (n // 2) + "]" * (n // 2), size, "\n\n")


def emphasis_runs(size):
    # Long runs of delimiters and many openers that never close.
    block = ("*" * 5000 + " a " + "_" * 5000 + " b " + "*a _b **c __d " * 2000 +
             "*_" * 5000)
    return _fill(block, size, "\n\n")


def unmatched_backticks(size):
    # Backtick runs of every length up to 60, none with a closing run of the same length.
    block = "".join("`" * (i % 60 + 1) + "x " for i in range(20000))
    return _fill(block, size, "\n\n")


def nested_quotes(size):
    # Block quotes 10,000 deep.
    return _fill("> " * 10000 + "q", size, "\n")


def nested_lists(size):
    # List items nested by indentation, 5,000 levels, and list markers stacked on one line.
    deep = "".join("  " * d + "- item\n" for d in range(0, 5000, 1))
    stacked = "- " * 10000 + "x\n"
    return _fill(deep + "\n" + stacked, size, "\n")


def bracket_line(size):
    # One line of `[` as long as the whole file.
    return "[" * (size - 1) + "\n"


KINDS = {
    "nested-brackets": nested_brackets,
    "emphasis-runs": emphasis_runs,
    "unmatched-backticks": unmatched_backticks,
    "nested-quotes": nested_quotes,
    "nested-lists": nested_lists,
    "bracket-line": bracket_line,
}
