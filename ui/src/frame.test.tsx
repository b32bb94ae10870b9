import { render, screen } from "@testing-library/react";
import { expect, test } from "vitest";
import { AppRoot } from "./frame";

test("renders", () => {
  render(<AppRoot />);
  expect(screen.getByText("Stridewell")).toBeTruthy();
});
