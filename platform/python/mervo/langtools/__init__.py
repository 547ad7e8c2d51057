"""Language helpers of the platform (nothing that the orbin modules call)."""
