"""The pictures that console testing takes: a Screen, a Pillow image or an (h, w, 3)
uint8 array, each seen as one array."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt


def as_array(picture: Any, user: str) -> npt.NDArray[np.uint8]:
    """A Screen, a Pillow image or an (h, w, 3) uint8 array as an array view."""
    import numpy as np

    if hasattr(picture, "getbands") and hasattr(picture, "mode"):  # a Pillow image
        if picture.mode != "RGB":
            picture = picture.convert("RGB")
        return np.asarray(picture)
    try:
        arr = np.asarray(picture)
    except Exception as e:  # noqa: BLE001 - anything that is not a picture
        raise TypeError(
            f"{user} takes a Screen, a Pillow image or an array, not {type(picture).__name__}: {e}"
        ) from None
    if arr.ndim != 3 or arr.shape[2] != 3 or arr.dtype != np.uint8:
        raise ValueError(
            f"{user} takes a picture of shape (height, width, 3) and dtype uint8, not {arr.shape} {arr.dtype}"
        )
    return arr
