"""Vantrel ANPR: licence-plate detection and reading."""

from ._version import __version__

__all__ = ["__version__"]
