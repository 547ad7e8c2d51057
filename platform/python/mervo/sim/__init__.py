"""Test-control surfaces of the platform stand-ins (never used by the product)."""
