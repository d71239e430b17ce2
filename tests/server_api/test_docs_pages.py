"""The documentation pages /docs and /redoc in headless Chromium, with no network beyond 127.0.0.1."""

import re

import pytest

from support import browser as headless
from test_routes_and_docs import EXPECTED_ROUTES

pytestmark = headless.needed


@pytest.fixture
def browser():
    with headless.chromium() as driver:
        yield driver


@pytest.mark.parametrize("page", ["docs", "redoc"])
def test_page_renders_the_document_offline(client, browser, tmp_path, page):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    html = client.get(f"/{page}").text
    assert not re.search(r"""(src|href)=["']?(https?:)?//""", html)  # everything is in the page itself
    browser.get(f"{client.base_url}/{page}")
    WebDriverWait(browser, 20).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))
    assert browser.find_element(By.CLASS_NAME, "api-title").text == "Vantrel ANPR Server"
    assert browser.find_element(By.CLASS_NAME, "api-version").text == "1.0.0"
    assert "Web Dashboard interfaces" in browser.find_element(By.CLASS_NAME, "api-description").text
    tags = [section.get_attribute("data-tag") for section in browser.find_elements(By.CSS_SELECTOR, "section.tag[data-tag]")]
    assert tags == ["default", "Images", "Health", "Info", "Detection", "Detection + MMC", "Stats", "Watchlist",
                    "MMC", "System"]
    shown = sorted((op.get_attribute("data-method"), op.get_attribute("data-path"))
                   for op in browser.find_elements(By.CSS_SELECTOR, ".op[data-method]"))
    assert shown == sorted((method, path) for method, path, _ in EXPECTED_ROUTES)
    if page == "redoc":
        links = browser.find_elements(By.CSS_SELECTOR, "nav a[href^='#']")
        assert len(links) == len(EXPECTED_ROUTES) + 1  # every route, and the schemas
    browser.save_screenshot(str(tmp_path / f"{page}.png"))
    assert headless.console_errors(browser) == []


def test_try_it_form_sends_a_request(client, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    browser.get(f"{client.base_url}/docs")
    WebDriverWait(browser, 20).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))
    operation = browser.find_element(By.CSS_SELECTOR, '.op[data-method="GET"][data-path="/api/health"]')
    operation.find_element(By.CLASS_NAME, "op-head").click()
    operation.find_element(By.CSS_SELECTOR, 'input[name="detailed"]').send_keys("maybe")
    operation.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    body = WebDriverWait(browser, 20).until(lambda d: operation.find_element(By.CLASS_NAME, "response-body"))
    assert '"bool_parsing"' in body.text
    assert "422" in operation.find_element(By.CLASS_NAME, "status-bad").text
