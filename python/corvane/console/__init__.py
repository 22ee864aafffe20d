"""Testing against a console: its text read exactly (`read_text` with a
`ConsoleFont`), needles (`Needle`, `Text`) and waits driven by the damage of
every frame (`Screen.wait_for` and friends, `MatchTimeout`)."""

from .font import ConsoleFont, FontError

# NEEDLE
from .text import TextGrid, read_text

# WAIT

__all__ = ["ConsoleFont", "FontError", "TextGrid", "read_text"]
