#!/usr/bin/env python3
"""The try page (/try) in a real browser: headless Chromium with a fake
microphone fed from a WAV file made here, driven by ChromeDriver, against
zemlo and the stand-in cloud on 127.0.0.1.

    try_page_test.py --build-dir DIR [unittest options]

Exits 77 (CTest's skip) with a line saying why when Chromium, ChromeDriver
or Selenium is missing."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIPPED = 77
BUILD = None


def missing_browser():
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return f"{path} is not installed (scripts/install-deps.sh installs chromium and chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return f"Selenium is not installed for {sys.executable} (scripts/install-deps.sh installs python3-selenium)"
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.05)


class Stack:
    """The stand-in cloud and a zemlo pointed at it, each in a clean
    environment with a home of its own."""

    def __init__(self, work, reject_key=False):
        self.work = work
        os.makedirs(work)
        self.processes = []
        self.files = []
        self.sample = os.path.join(work, "sample.wav")
        subprocess.run([os.path.join(BUILD, "zemlo-standin"), "write-sample", self.sample], check=True)
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "Library", "Logs"))
        os.makedirs(os.path.join(home, ".config", "tovrik"))
        with open(os.path.join(home, ".config", "tovrik", "refine_prompt.txt"), "w") as f:
            f.write("Clean up the transcript: fix spacing, capitals and punctuation.\n")
        base = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8"}
        cloud = self.start_standin(base, reject_key)
        # A copy of the binary, so no .env beside the build's one is read.
        os.makedirs(os.path.join(work, "bin"))
        zemlo = shutil.copy2(os.path.join(BUILD, "zemlo"), os.path.join(work, "bin", "zemlo"))
        self.port = free_port()
        self.origin = f"http://127.0.0.1:{self.port}"
        env = dict(base, ZEMLO_PORT=str(self.port), DASHSCOPE_API_KEY="sk-browser-test-not-a-key", **cloud)
        self.zemlo = self.launch([zemlo], env, "zemlo.log")
        wait_for("zemlo to answer /health", self.healthy, 10)

    def launch(self, argv, env, log_name, stdout=None):
        log = open(os.path.join(self.work, log_name), "wb")
        self.files.append(log)
        process = subprocess.Popen(argv, env=env, stdout=stdout or log, stderr=log)
        self.processes.append(process)
        return process

    def start_standin(self, base, reject_key):
        argv = [os.path.join(BUILD, "zemlo-standin"), "--state-dir", os.path.join(self.work, "standin")]
        if reject_key:
            argv.append("--reject-key")
        out_path = os.path.join(self.work, "standin.out")
        out = open(out_path, "wb")
        self.files.append(out)
        standin = self.launch(argv, base, "standin.log", stdout=out)

        def settings():
            if standin.poll() is not None:
                raise AssertionError("zemlo-standin stopped:\n" + self.logs())
            with open(out_path) as f:
                pairs = dict(line.strip().split("=", 1) for line in f if "=" in line)
            return pairs if {"DASHSCOPE_HOST", "SSL_CERT_FILE"} <= pairs.keys() else None

        return wait_for("zemlo-standin's settings", settings, 10)

    def healthy(self):
        if self.zemlo.poll() is not None:
            raise AssertionError("zemlo stopped:\n" + self.logs())
        try:
            with urllib.request.urlopen(self.origin + "/health", timeout=1) as reply:
                return reply.status == 200
        except OSError:
            return False

    def logs(self):
        texts = []
        for name in ("zemlo.log", "standin.log"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    texts.append(f"--- {name}\n{f.read()}")
        return "\n".join(texts)

    def stop(self):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for f in self.files:
            f.close()


def open_browser(work, microphone_wav):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--disable-dev-shm-usage",
                "--use-fake-device-for-media-stream",
                f"--use-file-for-fake-audio-capture={microphone_wav}",
                f"--user-data-dir={os.path.join(work, 'profile')}"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    service = Service(CHROMEDRIVER, log_path=os.path.join(work, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


class PageTest(unittest.TestCase):
    """One stack and one browser for the cases of a class."""

    reject_key = False

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zemlo-try-")
        cls.stack = Stack(os.path.join(cls.work, "stack"), cls.reject_key)
        try:
            cls.browser = open_browser(cls.work, cls.stack.sample)
        except Exception:
            cls.stack.stop()
            raise
        cls.requested = []
        cls.allow_microphone()

    @classmethod
    def allow_microphone(cls):
        cls.browser.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": cls.stack.origin, "permissions": ["audioCapture"]})

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.stack.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.browser.get(self.stack.origin + "/try")
        wait_for("the page to be ready", lambda: self.browser.execute_script("return document.body.dataset.ready"))

    def tearDown(self):
        self.check_only_own_origin()

    def text(self, element_id):
        return self.browser.find_element("id", element_id).text

    def click(self, element_id):
        self.browser.find_element("id", element_id).click()

    def wait_text(self, element_id, pattern, timeout=15.0):
        def matched():
            return re.search(pattern, self.text(element_id))
        try:
            return wait_for(f"#{element_id} to show {pattern!r}", matched, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; it shows {self.text(element_id)!r}\n{self.stack.logs()}") from None

    def check_only_own_origin(self):
        """Every request the page made went to zemlo; the console has no error."""
        own = (self.stack.origin + "/", f"ws://127.0.0.1:{self.stack.port}/")
        for entry in self.browser.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message["method"] == "Network.requestWillBeSent":
                if params.get("documentURL", "").startswith("chrome://"):
                    continue  # the browser's own new-tab page, before the test's
                url = params["request"]["url"]
            elif message["method"] == "Network.webSocketCreated":
                url = params["url"]
            else:
                continue
            type(self).requested.append(url)
            self.assertTrue(url.startswith(own), f"the page loaded {url}")
        problems = [e["message"] for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(problems, [], "the console shows errors")

    def dictate(self):
        self.click("dictate-button")
        self.wait_text("dictate-button", "^Stop$")

    def stop_dictating(self):
        self.click("dictate-button")


class WorkingCloud(PageTest):
    def test_dictation_shows_partials_and_the_final(self):
        self.dictate()
        self.wait_text("speech-state", "^waiting for speech$")  # the sample starts with silence
        self.wait_text("timings", r'"started" after \d+\.\d\d s')
        self.wait_text("speech-state", "^hearing speech$")
        self.wait_text("partial", r"^sentence 1: \d+ loud chunks$")
        wait_for("the level meter to move",
                 lambda: float(self.browser.find_element("id", "level").get_attribute("value")) > 0.5)
        self.wait_text("finals", r"sentence 1: \d+ loud chunks")
        self.stop_dictating()
        self.wait_text("timings", r'"finished" \d+\.\d\d s after "stop"')
        self.assertEqual(self.text("speech-state"), "finished")
        self.assertFalse(self.browser.find_element("id", "dictate-error").is_displayed())
        self.assertIn("sentence 1", self.browser.find_element("id", "refine-text").get_attribute("value"))
        self.assertRegex(self.text("status-rate"), r"^(.*; )?\d+ Hz, (resampled to 16000 Hz|sent as it is)$")
        self.assertEqual(self.text("status-permission"), "granted")
        self.assertEqual(self.text("dictate-button"), "Start dictation")

    def test_refine_shows_the_refined_text(self):
        box = self.browser.find_element("id", "refine-text")
        box.clear()
        box.send_keys("hello   world, this is zemlo")
        self.click("refine-button")
        self.wait_text("refined", r"^Hello world, this is zemlo\.$")
        self.wait_text("refine-time", r'answered in \d+\.\d\d s .* style "default"')
        self.assertFalse(self.browser.find_element("id", "refine-error").is_displayed())

    def test_upload_shows_the_transcript(self):
        self.browser.find_element("id", "transcribe-file").send_keys(self.stack.sample)
        self.click("transcribe-button")
        self.wait_text("transcript", r"^20 loud chunks in 3\.5 s of audio$")
        self.wait_text("transcribe-time", r"sample\.wav: answered in \d+\.\d\d s \(the cloud call: \d+ ms\)")
        progress = self.browser.find_element("id", "upload-progress").get_attribute("value")
        self.assertEqual(float(progress), 1.0)

    def test_status_shows_the_model(self):
        self.wait_text("status-model", "^qwen3-asr-flash-realtime$")
        self.wait_text("status-zemlo", f"^answering on 127.0.0.1:{self.stack.port}$")

    def test_denied_microphone_says_so(self):
        self.browser.execute_cdp_cmd("Browser.setPermission", {
            "permission": {"name": "microphone"}, "setting": "denied", "origin": self.stack.origin})
        try:
            self.click("dictate-button")
            self.wait_text("dictate-error", "microphone: permission denied")
            self.assertIn("site settings", self.text("dictate-error"))
            self.wait_text("status-permission", "^denied")
            self.assertEqual(self.text("dictate-button"), "Start dictation")
        finally:
            self.allow_microphone()

    def test_the_page_loads_only_its_own_files(self):
        self.check_only_own_origin()
        paths = {url[len(self.stack.origin):] for url in self.requested if url.startswith(self.stack.origin)}
        for path in ("/try", "/try/try.js", "/try/try.css", "/try/resample.js", "/try/setup.json",
                     "/health"):
            self.assertIn(path, paths)

    # The page's resampler, run in the browser: (input rate, tone Hz, gain
    # expected at 16 kHz). A tone above 8 kHz must not fold back into speech.
    RESAMPLE_CASES = [
        (8000, 440, 1.0), (16000, 440, 1.0), (22050, 1000, 1.0), (44100, 440, 1.0),
        (48000, 440, 1.0), (48000, 3000, 1.0), (96000, 440, 1.0),
        (48000, 12000, 0.0), (44100, 10000, 0.0),
    ]

    def test_resampler_keeps_speech_and_drops_what_16khz_cannot_hold(self):
        results = self.browser.execute_async_script("""
            const [cases, done] = arguments;
            import("/try/resample.js").then(({ Resampler }) => done(cases.map(([rate, hz]) => {
              const r = new Resampler(rate, 16000);
              const input = Float32Array.from({ length: rate }, (_, i) => 0.5 * Math.sin(2 * Math.PI * hz * i / rate));
              const parts = [];
              for (let i = 0; i < input.length; i += 128) parts.push(r.push(input.subarray(i, i + 128)));
              parts.push(r.flush());
              const out = Float32Array.from(parts.flatMap((p) => Array.from(p)));
              const middle = out.subarray(2000, 14000);  // clear of the ends' ramps
              let sum = 0, crossings = 0;
              for (let i = 0; i < middle.length; i++) {
                sum += middle[i] * middle[i];
                if (i > 0 && (middle[i - 1] < 0) !== (middle[i] < 0)) crossings++;
              }
              return { length: out.length, rms: Math.sqrt(sum / middle.length), hz: crossings / 2 / 0.75 };
            })));
        """, self.RESAMPLE_CASES)
        for (rate, hz, gain), got in zip(self.RESAMPLE_CASES, results):
            with self.subTest(rate=rate, hz=hz):
                self.assertAlmostEqual(got["length"], 16000, delta=2)
                self.assertAlmostEqual(got["rms"], gain * 0.5 / 2 ** 0.5, delta=0.01)
                if gain:
                    self.assertAlmostEqual(got["hz"], hz, delta=hz * 0.01)


class CloudRefusingTheKey(PageTest):
    reject_key = True

    def test_dictation_names_the_code_in_plain_words(self):
        self.dictate()
        self.wait_text("dictate-error", "^auth_invalid: the account key was refused\n")
        text = self.text("dictate-error")
        self.assertIn("zemlo said: ", text)
        self.assertIn("Check DASHSCOPE_API_KEY", text)
        self.assertNotIn("sk-browser-test-not-a-key", text)
        self.assertEqual(self.text("speech-state"), "failed")
        self.wait_text("dictate-button", "^Start dictation$")

    def test_refine_falls_back_to_the_input_with_the_error(self):
        box = self.browser.find_element("id", "refine-text")
        box.clear()
        box.send_keys("hello   world")
        self.click("refine-button")
        self.wait_text("refined", "^hello   world$")
        self.wait_text("refine-error", "^refine fell back: the text above is the input, unchanged\nzemlo said: .+")
        self.assertNotIn("sk-browser-test-not-a-key", self.text("refine-error"))


def main():
    global BUILD
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--build-dir":
        print("usage: try_page_test.py --build-dir DIR [unittest options]", file=sys.stderr)
        return 2
    BUILD = os.path.abspath(args[1])
    reason = missing_browser()
    if reason:
        print(f"skipped: {reason}")
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0]] + args[2:], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
