"""The application manager's package."""
