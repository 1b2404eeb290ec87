"""What the tests of the self-contained HTML pages (tools/report.py,
tools/uq.py) share: the pattern of a reference a browser would fetch from
elsewhere, and a screenshot of a page taken by headless Chromium."""

import os
import re
import shutil
import subprocess
import tempfile

# Any URL with a scheme, or a reference that a browser would fetch from elsewhere.
EXTERNAL_REFERENCE = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://|\b(?:src|href)\s*=\s*[\"']?//|@import|url\(", re.I)


def screenshot_pixels(page_path, scratch):
    """The RGB pixels (rows x columns x 3, 0..1) of the page rendered by headless
    Chromium in a 1000 x 1400 window; None when Chromium is not installed."""
    browser = shutil.which("chromium")
    if browser is None:
        return None
    screenshot = os.path.join(scratch, "screenshot.png")
    profile = tempfile.mkdtemp(prefix="profile_", dir=scratch)
    subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--no-first-run",
                    f"--user-data-dir={profile}", "--window-size=1000,1400", "--virtual-time-budget=5000",
                    f"--screenshot={screenshot}", "file://" + os.path.abspath(page_path)],
                   capture_output=True, timeout=180, check=True)
    import matplotlib.image
    return matplotlib.image.imread(screenshot)[:, :, :3]
