"""Testing against a console: its text read exactly (`read_text` with a
`ConsoleFont`), needles (`Needle`, `Text`) and waits driven by the damage of
every frame (`Screen.wait_for` and friends, `MatchTimeout`)."""

from .font import ConsoleFont, FontError
from .needle import Match, Needle, NeedleError, Text
from .text import TextGrid, read_text
from .wait import MatchTimeout

__all__ = [
    "ConsoleFont",
    "FontError",
    "Match",
    "MatchTimeout",
    "Needle",
    "NeedleError",
    "Text",
    "TextGrid",
    "read_text",
]
