"""The optional libraries of the extras, imported only where they are used."""

from __future__ import annotations

import importlib

# module -> (distribution, extra that brings it)
_EXTRAS = {
    "PIL": ("Pillow", "image"),
    "numpy": ("NumPy", "array"),
    "h11": ("h11", "serve"),
    "wsproto": ("wsproto", "serve"),
}


def require(module: str, user: str, extra: str | None = None) -> None:
    """Import `module` (a key of _EXTRAS) for `user`, or raise ModuleNotFoundError
    naming the extra that installs it (`extra`, where the user needs a larger
    one than the module's own). A module that is present but fails on an
    import of its own is left to raise what it raises."""
    try:
        importlib.import_module(module)
    except ModuleNotFoundError as e:
        if e.name != module:
            raise
        dist, own = _EXTRAS[module]
        extra = extra or own
        raise ModuleNotFoundError(
            f"{user} needs {dist}: pip install 'corvane[{extra}]'", name=module
        ) from None
