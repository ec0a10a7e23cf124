"""The vantorix product package (stand-in): version text and product modules."""

__version__ = "0.1.0"
