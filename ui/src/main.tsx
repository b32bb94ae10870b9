import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme.css";
import { AppRoot } from "./root";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
