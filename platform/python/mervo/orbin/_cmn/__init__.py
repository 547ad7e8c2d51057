"""Common modules of the application manager: logger, request records, extension modules."""
