"""The product logger: the standard ``logging`` logger "vantorix"."""

from __future__ import annotations

import logging
from typing import IO, Any


class ProductLogger(logging.LoggerAdapter):
    """Logger whose ``error`` can also write the message to a stream, e.g. for the command line."""

    def process(self, msg: Any, kwargs: Any) -> tuple[Any, Any]:
        return msg, kwargs

    def error(self, msg: Any, *args: Any, file: IO[str] | None = None, **kwargs: Any) -> None:
        kwargs.setdefault("stacklevel", 2)
        self.log(logging.ERROR, msg, *args, **kwargs)
        if file is not None:
            print(msg % args if args else msg, file=file)


_LOGGER = ProductLogger(logging.getLogger("vantorix"))


def get_logger() -> ProductLogger:
    return _LOGGER
