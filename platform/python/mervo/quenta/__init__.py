"""Platform accounting hooks (nothing that the orbin modules call)."""
