#!/usr/bin/env python3
"""Opens the two fleet pages in headless Chromium with no host resolving and
checks them as a person would use them.

The fleet snapshot page: hostile names stay text and set no mark, the load
script ran (theme labelled, retired card hidden), no element loads anything,
then the filters, the search, the views and the theme are clicked through
Selenium (the choices come back after a reload), and no card carries a
Report button, as no report form is published.
The witness-folder page: no mark, nothing loaded, and the data block as the
browser holds it is read by Python's json.

Usage: pages_browser.py SPEC.json   (paths and expectations, written by the test)
Exit codes: 0 all checks passed, 1 a check failed, 77 a tool is missing.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
         "--hide-scrollbars", "--host-resolver-rules=MAP * ~NOTFOUND"]

problems = []


def check(cond, what):
    if not cond:
        problems.append(what)


def start_dumps(exe, pages, profile):
    """Chromium's own --dump-dom of each page, started at once beside the
    Selenium session (Chromium starts slowly); collected with end_dumps."""
    return [subprocess.Popen([exe, *FLAGS, f"--user-data-dir={profile}/dump{i}", "--dump-dom", "file://" + page],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for i, page in enumerate(pages)]


def end_dumps(procs):
    return [p.communicate(timeout=120)[0].decode("utf-8", "replace") for p in procs]


# A mark set by a hostile text, as the DOM serialises it (the texts themselves
# hold the words, escaped).
MARKS = ('data-pwned="', "<title>pwned</title>")


def no_loads(driver, name):
    loads = driver.execute_script(
        "return Array.prototype.map.call(document.querySelectorAll('[src],[href],link,img,iframe,object,embed'),"
        "function(e){return e.outerHTML.slice(0,80);});")
    check(loads == [], f"{name}: elements that load: {loads}")
    sheets = driver.execute_script(
        "return Array.prototype.map.call(document.querySelectorAll('style'),function(s){return s.textContent;})"
        ".join('');")
    check("url(" not in sheets and "@import" not in sheets, f"{name}: the style sheet loads something")


def no_mark(driver, name):
    mark = driver.execute_script("return [document.documentElement.getAttribute('data-pwned'), "
                                 "typeof window.pwned, document.title === 'pwned'];")
    check(mark == [None, "undefined", False], f"{name}: a hostile text ran: {mark}")


# The page's state in one round trip: cards as [title, shown], the counts of
# the bands shown, the pressed buttons, the empty note, the root's attributes
# and the theme button's label.
STATE = """
var d=document,r=d.documentElement,vis=function(e){return e.getClientRects().length>0;};
return {
 cards: Array.prototype.map.call(d.querySelectorAll('article.m'),function(c){
   return [c.querySelector('h3').textContent, vis(c)];}),
 bands: Array.prototype.filter.call(d.querySelectorAll('section.band'),vis).map(function(b){
   return b.querySelector('.n').textContent;}),
 pressed: Array.prototype.filter.call(d.querySelectorAll('button[aria-pressed=true]'),function(b){return true;})
   .map(function(b){return b.id;}),
 empty: vis(d.getElementById('empty')),
 view: r.getAttribute('data-view'), theme: r.getAttribute('data-theme'),
 label: d.getElementById('theme').textContent};
"""


def signed_page(driver, spec):
    from selenium.webdriver.common.by import By

    driver.get("file://" + spec["signed"])
    no_mark(driver, "signed")
    no_loads(driver, "signed")
    state = lambda: driver.execute_script(STATE)
    button = lambda i: driver.find_element(By.ID, i)
    shown = lambda st: [t for t, v in st["cards"] if v]

    # The load script ran: theme labelled, "Needs you" pressed, the retired card hidden.
    st = state()
    check(st["label"] in ("Dark", "Light"), f"theme button reads {st['label']!r}")
    check(st["pressed"] == ["fneed", "vcards"], f"pressed at load: {st['pressed']}")
    titles = [t for t, _ in st["cards"]]
    check(spec["retired"] in titles and spec["retired"] not in shown(st), "the retired card is not hidden at load")
    for name in spec["names"]:
        check(name in titles, f"no card shows the name {name!r} as text")

    # Everything, then Needs you.
    button("fall").click()
    st = state()
    check(spec["retired"] in shown(st) and len(shown(st)) == len(titles), "Everything does not show every card")
    check(st["pressed"] == ["fall", "vcards"], f"pressed after Everything: {st['pressed']}")
    button("fneed").click()
    check(spec["retired"] not in shown(state()), "Needs you does not hide the retired card")

    # A search looks across the whole fleet; the band counts follow.
    q = button("q")
    q.send_keys(spec["search"])
    st = state()
    check(st["pressed"][0] == "fall", "a search did not switch to Everything")
    check(shown(st) == [spec["search_finds"]], f"search {spec['search']!r} shows {shown(st)}")
    check(st["bands"] == ["1"], f"band counts after the search: {st['bands']}")
    q.send_keys("zzzz-matches-nothing")
    st = state()
    check(st["empty"] and st["bands"] == [] and shown(st) == [], "a search matching nothing does not say so")
    driver.execute_script("var q=document.getElementById('q');q.value='';q.dispatchEvent(new Event('input'));")
    check(not state()["empty"], "the empty note stays after the search is cleared")

    # The view and the theme, remembered across a reload.
    button("vlist").click()
    before = state()
    check(before["view"] == "list" and "vlist" in before["pressed"], "List does not set the view")
    button("theme").click()
    st = state()
    check(st["theme"] in ("dark", "light") and st["theme"] != before["theme"],
          f"the theme button went from {before['theme']} to {st['theme']}")
    check(st["label"] == ("Light" if st["theme"] == "dark" else "Dark"), "the theme button's label is stale")
    # The browser passes local storage writes on in the background; a reload
    # that comes first reads the old values, so on a busy machine the page
    # gets a few more reloads before it is called forgetful.
    for _ in range(10):
        driver.refresh()
        again = state()
        if again["view"] == "list" and again["theme"] == st["theme"]:
            break
        time.sleep(0.3)
    check(again["view"] == "list" and again["theme"] == st["theme"], "view or theme did not come back after a reload")
    if spec.get("shots"):
        driver.save_screenshot(os.path.join(spec["shots"], "fleet-list.png"))
    button("vcards").click()
    check(state()["view"] == "cards", "Cards does not set the view")

    # No report form is published: no card has a Report button, and a click
    # on a card opens nothing.
    driver.execute_script("window.__opened=[];window.open=function(u,n,f){window.__opened.push([u,n,f]);return null;};")
    button("fall").click()
    send = driver.find_elements(By.CSS_SELECTOR, "button.send")
    check(len(send) == spec["buttons"], f"{len(send)} Report buttons, want {spec['buttons']}")
    cards = driver.find_elements(By.CSS_SELECTOR, "article.m")
    if cards:
        cards[0].click()
    opened = driver.execute_script("return window.__opened;")
    check(opened == [], f"opened {opened}")
    if spec.get("shots"):
        driver.save_screenshot(os.path.join(spec["shots"], "fleet-cards.png"))


def witness_page(driver, spec):
    driver.get("file://" + spec["witness"])
    no_mark(driver, "witness")
    no_loads(driver, "witness")
    names = driver.execute_script("return Array.prototype.map.call(document.querySelectorAll('td.who .name'),"
                                  "function(e){return e.textContent;});")
    for name in spec["names"]:
        check(name in names, f"the witness table does not show {name!r} as text")
    block = driver.execute_script("return document.getElementById('ravo-fleet').textContent;")
    data = json.loads(block)
    with open(spec["witness_json"], encoding="utf-8") as f:
        want = json.load(f)
    check(data == want, "the data block differs from the record")
    check(data["machines"][0].get("name") in spec["names"], f"the data block's first name is {data['machines'][0]}")
    if spec.get("shots"):
        driver.save_screenshot(os.path.join(spec["shots"], "witness.png"))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    drv = shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        webdriver = None
    if not exe or not drv or webdriver is None:
        print("chromium, chromedriver or python3-selenium is not installed", file=sys.stderr)
        return 77

    with tempfile.TemporaryDirectory() as profile:
        dumps = start_dumps(exe, [spec["signed"], spec["witness"]], profile)
        opts = webdriver.ChromeOptions()
        opts.binary_location = exe
        for a in FLAGS + [f"--user-data-dir={profile}", "--window-size=1280,1800"]:
            opts.add_argument(a)
        driver = webdriver.Chrome(service=Service(drv), options=opts)
        try:
            signed_page(driver, spec)
            witness_page(driver, spec)
        finally:
            driver.quit()
        # Chromium's own DOM dump: the load script ran, no mark.
        for name, dom in zip(("signed", "witness"), end_dumps(dumps)):
            check("<html" in dom, f"{name}: chromium gave no DOM")
            check(not any(m in dom for m in MARKS), f"{name}: a hostile text ran in --dump-dom")
            if name == "signed":
                check('id="theme">Dark</button>' in dom or 'id="theme">Light</button>' in dom,
                      "signed: the load script did not label the theme button in --dump-dom")
                check(re.search(r'<article [^>]*data-loud="0"[^>]*hidden=""', dom) is not None,
                      "signed: the load script did not hide the quiet cards in --dump-dom")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
