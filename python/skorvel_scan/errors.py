"""The one failure that ends the command."""


class ScanError(Exception):
    """A failure that ends the command (exit status 2), with its message."""
