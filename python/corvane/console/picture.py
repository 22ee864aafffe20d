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


def cells(arr: Any, x: int, y: int, rows: int, cols: int, cell: tuple[int, int]) -> Any:
    """The rows x cols cells whose top-left cell is at (x, y), as (cells,
    pixels) uint32 with one colour per pixel, read in cell order in one pass."""
    import numpy as np

    cw, ch = cell
    _h, w = arr.shape[:2]
    flat = np.ascontiguousarray(arr).reshape(-1)
    start = (y * w + x) * 3
    last = start + ((rows - 1) * ch + ch - 1) * w * 3 + ((cols - 1) * cw + cw - 1) * 3
    out = np.empty((rows, cols, ch, cw), dtype=np.uint32)
    strides = (ch * w * 3, cw * 3, w * 3, 3)

    def forward(r0: int, r1: int) -> None:
        # Each 4-byte read holds the pixel and one byte after it.
        view = np.ndarray(
            (r1 - r0, cols, ch, cw), dtype="<u4", buffer=flat, offset=start + r0 * strides[0], strides=strides
        )
        np.bitwise_and(view, 0xFFFFFF, out=out[r0:r1])

    def backward(r0: int, r1: int) -> None:
        # Each 4-byte read holds one byte before the pixel and the pixel.
        view = np.ndarray(
            (r1 - r0, cols, ch, cw),
            dtype="<u4",
            buffer=flat,
            offset=start + r0 * strides[0] - 1,
            strides=strides,
        )
        np.right_shift(view, 8, out=out[r0:r1])

    if last + 4 <= len(flat):
        forward(0, rows)
    elif start >= 1:
        backward(0, rows)
    elif rows >= 2:
        forward(0, rows - 1)
        backward(rows - 1, rows)
    else:
        flat = np.concatenate([flat, np.zeros(1, dtype=np.uint8)])
        forward(0, rows)
    return out.reshape(rows * cols, ch * cw)


def span(
    region: tuple[int, int, int, int], origin: tuple[int, int], cell: tuple[int, int], rows: int, cols: int
) -> tuple[int, int, int, int]:
    """(r0, r1, c0, c1): the rows and columns of a rows x cols grid of cells
    at `origin` that pixels of `region` (x0, y0, x1, y1) fall in (empty
    where it misses the grid)."""
    (ox, oy), (cw, ch) = origin, cell
    x0, y0, x1, y1 = region
    c0, c1 = max(0, (x0 - ox) // cw), min(cols, -(-(x1 - ox) // cw))
    r0, r1 = max(0, (y0 - oy) // ch), min(rows, -(-(y1 - oy) // ch))
    return r0, r1, c0, c1
