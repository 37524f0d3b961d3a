"""What the Chromium page tests share: where the pages live, the skip when no
Chromium is installed, and the one-time install of their npm packages."""

import os
import subprocess
import unittest

SOURCE = os.environ.get("QV_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BROWSER_DIR = os.path.join(SOURCE, "tests", "browser")
CHROMIUM = "/usr/bin/chromium"

needs_chromium = unittest.skipUnless(os.path.exists(CHROMIUM), "chromium is not installed (apt-get install chromium)")


def install_page_packages():
    """playwright-core for the pages, installed once for every page test."""
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent"], cwd=BROWSER_DIR,
                       check=True, timeout=300)
