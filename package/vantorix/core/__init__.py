"""The vantorix core: compiled extension modules and the product's outside helpers."""
