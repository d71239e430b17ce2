"""The dashboard in headless Chromium against a server with generated models: it loads without
console errors, recognises an uploaded picture, and shows a live alert for a watched plate."""

from support import browser as headless
from support import cli_demo

pytestmark = headless.needed


def text_of(driver, element_id):
    from selenium.webdriver.common.by import By

    return driver.find_element(By.ID, element_id).text


def test_dashboard_recognises_and_alerts(live, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    with headless.chromium(width=1400, height=1900) as driver:
        wait = WebDriverWait(driver, 30)
        driver.get(f"{live}/")
        wait.until(lambda d: text_of(d, "status-text") == "models loaded")
        wait.until(lambda d: "ok" in d.find_element(By.ID, "stream-state").get_attribute("class"))
        assert "No detections yet." in text_of(driver, "recent")

        # Upload: the plates appear in the reply and in the recent list.
        driver.find_element(By.ID, "upload-file").send_keys(str(cli_demo.SAMPLE))
        driver.find_element(By.ID, "upload-button").click()
        wait.until(lambda d: "AB123CD" in text_of(d, "result") and "XY98KR" in text_of(d, "result"))
        wait.until(lambda d: "AB123CD" in text_of(d, "recent"))
        thumbnail = driver.find_element(By.CSS_SELECTOR, "#recent img.thumb")
        wait.until(lambda d: d.execute_script("return arguments[0].naturalWidth", thumbnail) > 0)
        assert text_of(driver, "alerts") == ""

        # Watch a plate, recognise again: a live alert arrives over the event stream.
        driver.find_element(By.ID, "watch-plate").send_keys("xy-98kr")
        driver.find_element(By.ID, "watch-label").send_keys("Stolen")
        driver.find_element(By.CSS_SELECTOR, "#watchlist-form button").click()
        wait.until(lambda d: "XY-98KR" in text_of(d, "watchlist"))
        driver.find_element(By.ID, "upload-button").click()
        wait.until(lambda d: "XY98KR [Stolen]" in text_of(d, "alerts"))
        wait.until(lambda d: text_of(d, "alert-count") == "1")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#recent tr[data-id]")) == 2)
        assert driver.find_elements(By.CSS_SELECTOR, "#recent .plate.watched")

        # Search with the history filters.
        driver.find_element(By.CSS_SELECTOR, "#search-form input[name=q]").send_keys("ab123")
        driver.find_element(By.CSS_SELECTOR, "#search-form button").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#search-results tr[data-id]")) == 2)
        wait.until(lambda d: text_of(d, "s-total") == "2")
        assert "Watchlist: added 'xy-98kr' [Stolen]" in text_of(driver, "log")

        driver.save_screenshot(str(tmp_path / "dashboard.png"))
        assert headless.console_errors(driver) == []
