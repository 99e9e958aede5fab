"use strict";
// A job's page: its facts and its whole log from /api/jobs/ID, read again every two seconds
// while it runs. Every text is set as text (textContent), never as HTML.

const id = decodeURIComponent(location.pathname.replace(/^\/jobs\//, ""));
document.getElementById("job-id").textContent = id;
document.getElementById("raw").href = `/api/jobs/${encodeURIComponent(id)}`;
document.title = `Job ${id} · Orvek bench`;

function time(text) {
  return text ? text.replace("T", " ").replace(/Z$/, "") : "";
}

function duration(job) {
  if (!job.started_at) return "";
  const end = job.ended_at ? Date.parse(job.ended_at) : Date.now();
  const seconds = Math.max(0, (end - Date.parse(job.started_at)) / 1000);
  return `${seconds.toFixed(1)} s${job.ended_at ? "" : " so far"}`;
}

function show(job) {
  const values = {
    result: job.result, port: job.port, serial: job.serial, started_at: time(job.started_at),
    ended_at: time(job.ended_at), duration: duration(job), progress: `${job.progress ?? 0} %`,
    exit_status: job.exit_status, error_code: job.error_code, error_text: job.error_text,
    package: job.package, recipe_version: job.recipe_version,
  };
  for (const [field, value] of Object.entries(values)) {
    const element = document.querySelector(`[data-field="${field}"]`);
    element.textContent = value === null || value === undefined ? "" : String(value);
  }
  document.querySelector('[data-field="result"]').className = `result ${job.result}`;
  const rows = (job.log || []).map((line) => {
    const row = document.createElement("tr");
    row.className = `kind-${line.kind}`;
    for (const text of [time(line.at), line.kind, line.text]) {
      const td = document.createElement("td");
      td.textContent = text ?? "";
      row.appendChild(td);
    }
    return row;
  });
  document.querySelector("#log tbody").replaceChildren(...rows);
  document.getElementById("line-count").textContent = `(${rows.length} line${rows.length === 1 ? "" : "s"})`;
  document.getElementById("job").hidden = false;
  document.body.dataset.result = job.result;
}

async function load() {
  let answer;
  try {
    answer = await fetch(`/api/jobs/${encodeURIComponent(id)}`);
  } catch (error) {
    setTimeout(load, 2000);
    return;
  }
  const missing = document.getElementById("missing");
  if (answer.status === 404) {
    missing.textContent = "No such job in the history.";
    missing.hidden = false;
    document.body.dataset.result = "missing";
    return;
  }
  if (!answer.ok) {
    missing.textContent = `The controller answered HTTP ${answer.status}: trying again.`;
    missing.hidden = false;
    setTimeout(load, 2000);
    return;
  }
  missing.hidden = true;
  const job = await answer.json();
  show(job);
  if (job.result === "running") setTimeout(load, 2000);
}

load();
