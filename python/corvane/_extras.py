"""The optional libraries of the extras, imported only where they are used."""

from __future__ import annotations

import importlib

# module -> (distribution, extra that brings it); NumPy comes with [array] and [serve].
_EXTRAS = {
    "PIL": ("Pillow", "image"),
    "numpy": ("NumPy", "array"),
    "zstandard": ("zstandard", "record"),
    "crc32c": ("crc32c", "record"),
    "av": ("PyAV", "record"),
    "cryptography": ("cryptography", "serve"),
    "h11": ("h11", "serve"),
    "wsproto": ("wsproto", "serve"),
}


def require(module: str, user: str, extra: str | None = None) -> None:
    """Import `module` (a key of _EXTRAS) for `user`, or raise ModuleNotFoundError
    naming the extra that installs it (`extra`, or the module's own). A module
    that is present but fails on an import of its own is left to raise what it
    raises."""
    try:
        importlib.import_module(module)
    except ModuleNotFoundError as e:
        if e.name != module:
            raise
        dist, own = _EXTRAS[module]
        raise ModuleNotFoundError(
            f"{user} needs {dist}: pip install 'corvane[{extra or own}]'", name=module
        ) from None
