"""Programs that run inside the images the sandbox builds."""
